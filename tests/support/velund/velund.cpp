// A stand-in for the VM tool velund, for tests. It speaks the command lines
// that qob's image steps use and keeps its state in the storage directory
// that the configuration file named by VELUND_CONFIG gives:
//
//   velund version --json
//   velund guest --json
//   velund image load -i <layout>       image named by the layout's
//                                       io.containerd.image.name annotation
//   velund image rm <tag>
//   velund run --name <vm> --net user|none --timeout <d> [--memory m] [--cpus n]
//              [--env NAME=value]... [--user u] [--workdir w]
//              [--volume <host>:/.qob/inputs:ro] --entrypoint <prog> <tag> [args]...
//   velund vm inspect --json <vm>
//   velund vm rm -f <vm>
//   velund storage diff --mtime <secs> [--exclude <dir>] -o <layer> <storage id>
//
// There is no VM: "run" copies the image's root file system (its layers
// unpacked in order, whiteouts applied) into a storage entry, copies the
// mounted host directory to .qob/inputs in it, and runs the entry point as a
// host program in the root file system's working directory, with the image
// config's environment, the --env entries and VELUND_ROOTFS (the root file
// system's host path). So a step such as
//   run: [sh, -c, "cp .qob/inputs/greeting etc/greeting"]
// changes the root file system as a guest would. "storage diff" writes the
// entry's changes against its image as a gzip tar changeset (new and changed
// entries, whiteouts for deleted ones, every time set to --mtime).
//
// Knobs, from the environment that qob passes on whole:
//   FAKE_VELUND_VERSION  the version reported (default 1.0.0)
//   FAKE_VELUND_GUEST    the guest digest reported; "none": no guest command
//   FAKE_VELUND_LOG      a file that gets each command's arguments, one JSON
//                        array a line
//   FAKE_VELUND_FAIL     a command ("storage diff", "run", ...) that fails

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/hash.hpp"
#include "core/base/time.hpp"
#include "core/base/yaml.hpp"

namespace {

namespace fsys = std::filesystem;
namespace exec = qob::base::exec;
namespace yaml = qob::base::yaml;
using Json = nlohmann::json;

// A failure of the command: its message goes to standard error, exit 1.
struct Failure {
  std::string message;
  int code = 1;
};

std::string Env(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

std::string ReadFile(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw Failure{"cannot read " + p.string()};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fsys::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) throw Failure{"cannot write " + p.string()};
}

std::string RandomHex() {
  unsigned char b[8];
  if (getrandom(b, sizeof b, 0) != sizeof b) throw Failure{"getrandom failed"};
  return qob::base::HexEncode(std::string_view(reinterpret_cast<char*>(b), sizeof b));
}

// The configuration file that qob writes.
struct HostPath {
  std::string path;
  bool ro = false;
};
yaml::Record YAMLRecord(HostPath& h) { return {"HostPath", {{"path", h.path}, {"ro", h.ro}}}; }
struct StorageConfig {
  std::string dir;
  std::string export_kind;
  std::vector<HostPath> host_paths;
};
yaml::Record YAMLRecord(StorageConfig& s) {
  return {"Storage", {{"dir", s.dir}, {"export", s.export_kind}, {"host_paths", s.host_paths}}};
}
struct Config {
  StorageConfig storage;
};
yaml::Record YAMLRecord(Config& c) { return {"Config", {{"storage", c.storage}}}; }

Config LoadConfig() {
  const std::string path = Env("VELUND_CONFIG");
  if (path.empty()) throw Failure{"VELUND_CONFIG is not set"};
  Config c;
  if (qob::base::Error err = yaml::Unmarshal(ReadFile(path), c, {.strict = true})) {
    throw Failure{"config " + path + ": " + err.message()};
  }
  if (c.storage.dir.empty() || c.storage.export_kind != "virtiofs") {
    throw Failure{"config " + path + ": storage.dir and export: virtiofs are required"};
  }
  return c;
}

// The storage directories.
struct Storage {
  fsys::path root;
  fsys::path Image(const std::string& tag) const {
    return root / "images" / qob::base::SHA256Hex(tag);
  }
  fsys::path Entry(const std::string& id) const { return root / "entries" / id; }
  fsys::path VM(const std::string& name) const { return root / "vms" / name; }
};

// Unpacks one gzip tar layer into dir (this process's working directory
// while it runs), applying its whiteouts.
void ApplyLayer(const fsys::path& layer, const fsys::path& dir) {
  const fsys::path cwd = fsys::current_path();
  fsys::current_path(dir);
  archive* in = archive_read_new();
  archive_read_support_filter_gzip(in);
  archive_read_support_format_tar(in);
  if (archive_read_open_filename(in, layer.c_str(), 65536) != ARCHIVE_OK) {
    throw Failure{"open layer " + layer.string() + ": " + archive_error_string(in)};
  }
  archive* out = archive_write_disk_new();
  archive_write_disk_set_options(out, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                          ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                          ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS |
                                          ARCHIVE_EXTRACT_UNLINK);
  archive_entry* e;
  int r;
  while ((r = archive_read_next_header(in, &e)) == ARCHIVE_OK) {
    std::string name = archive_entry_pathname(e);
    while (!name.empty() && name.back() == '/') name.pop_back();
    const fsys::path rel(name);
    const std::string base = rel.filename().string();
    if (base.rfind(".wh.", 0) == 0) {
      const fsys::path parent = rel.parent_path().empty() ? "." : rel.parent_path();
      if (base == ".wh..wh..opq") {
        for (const auto& child : fsys::directory_iterator(parent)) fsys::remove_all(child.path());
      } else {
        fsys::remove_all(parent / base.substr(4));
      }
      continue;
    }
    const fsys::path& target = rel;
    // A changed type replaces what stood there; a directory is merged.
    std::error_code ec;
    const auto st = fsys::symlink_status(target, ec);
    if (!ec && fsys::exists(st) &&
        !(fsys::is_directory(st) && archive_entry_filetype(e) == AE_IFDIR)) {
      fsys::remove_all(target);
    }
    if (archive_write_header(out, e) != ARCHIVE_OK) {
      throw Failure{"unpack " + name + ": " + archive_error_string(out)};
    }
    const void* buf;
    size_t size;
    la_int64_t offset;
    while (archive_read_data_block(in, &buf, &size, &offset) == ARCHIVE_OK) {
      archive_write_data_block(out, buf, size, offset);
    }
    archive_write_finish_entry(out);
  }
  if (r != ARCHIVE_EOF)
    throw Failure{"read layer " + layer.string() + ": " + archive_error_string(in)};
  archive_write_free(out);
  archive_read_free(in);
  fsys::current_path(cwd);
}

std::string BlobPath(const fsys::path& layout, const std::string& digest) {
  const size_t colon = digest.find(':');
  if (colon == std::string::npos || digest.find('/') != std::string::npos) {
    throw Failure{"bad digest " + digest};
  }
  return (layout / "blobs" / digest.substr(0, colon) / digest.substr(colon + 1)).string();
}

void ImageLoad(const Storage& s, const std::string& layout_arg) {
  const std::string layout = fsys::absolute(layout_arg).string();
  const Json index = Json::parse(ReadFile(fsys::path(layout) / "index.json"));
  const Json& desc = index.at("manifests").at(0);
  const std::string tag = desc.at("annotations").at("io.containerd.image.name");
  const Json manifest = Json::parse(ReadFile(BlobPath(layout, desc.at("digest"))));
  const std::string config = ReadFile(BlobPath(layout, manifest.at("config").at("digest")));
  const fsys::path image = fsys::absolute(s.Image(tag));
  fsys::remove_all(image);
  fsys::create_directories(image / "rootfs");
  for (const Json& layer : manifest.at("layers")) {
    ApplyLayer(BlobPath(layout, layer.at("digest")), image / "rootfs");
  }
  WriteFile(image / "config.json", config);
  WriteFile(image / "tag", tag);
}

// The options of "run" up to the entry point, then the tag and the arguments.
struct RunOptions {
  std::string name, net, timeout, memory, cpus, user, workdir, volume, entrypoint, tag;
  std::vector<std::string> env, args;
};

RunOptions ParseRun(const std::vector<std::string>& a) {
  RunOptions o;
  size_t i = 1;
  std::map<std::string, std::string*> single = {
      {"--name", &o.name},       {"--net", &o.net},       {"--timeout", &o.timeout},
      {"--memory", &o.memory},   {"--cpus", &o.cpus},     {"--user", &o.user},
      {"--workdir", &o.workdir}, {"--volume", &o.volume}, {"--entrypoint", &o.entrypoint}};
  while (i < a.size() && o.entrypoint.empty()) {
    if (i + 1 >= a.size()) throw Failure{"run: " + a[i] + " needs a value", 2};
    if (a[i] == "--env") {
      o.env.push_back(a[i + 1]);
    } else if (auto it = single.find(a[i]); it != single.end()) {
      *it->second = a[i + 1];
    } else {
      throw Failure{"run: unknown option " + a[i], 2};
    }
    i += 2;
  }
  if (o.name.empty() || o.entrypoint.empty() || i >= a.size()) {
    throw Failure{"run: --name, --entrypoint and an image are required", 2};
  }
  if (o.net != "user" && o.net != "none") throw Failure{"run: --net " + o.net, 2};
  o.tag = a[i];
  o.args.assign(a.begin() + static_cast<long>(i) + 1, a.end());
  return o;
}

int Run(const Config& c, const Storage& s, const std::vector<std::string>& a) {
  const RunOptions o = ParseRun(a);
  qob::base::Result<qob::base::Duration> timeout = qob::base::ParseDuration(o.timeout);
  if (!timeout || *timeout <= qob::base::Duration::zero()) throw Failure{"run: bad --timeout", 2};
  const fsys::path image = s.Image(o.tag);
  if (!fsys::exists(image / "tag")) throw Failure{"run: no image " + o.tag};
  if (fsys::exists(s.VM(o.name))) throw Failure{"run: vm " + o.name + " exists"};

  const std::string id = RandomHex();
  const fsys::path rootfs = s.Entry(id) / "rootfs";
  fsys::create_directories(s.Entry(id));
  fsys::copy(image / "rootfs", rootfs,
             fsys::copy_options::recursive | fsys::copy_options::copy_symlinks);
  WriteFile(s.Entry(id) / "image", o.tag);
  fsys::create_directories(s.root / "vms");
  WriteFile(s.VM(o.name), id);

  if (!o.volume.empty()) {
    const std::string suffix = ":/.qob/inputs:ro";
    if (o.volume.size() <= suffix.size() ||
        o.volume.compare(o.volume.size() - suffix.size(), suffix.size(), suffix) != 0) {
      throw Failure{"run: --volume " + o.volume + " (want <host>:/.qob/inputs:ro)", 2};
    }
    const std::string host = o.volume.substr(0, o.volume.size() - suffix.size());
    bool allowed = false;
    for (const HostPath& h : c.storage.host_paths) allowed |= h.path == host && h.ro;
    if (!allowed) throw Failure{"run: host path " + host + " is not allowed read-only"};
    fsys::create_directories(rootfs / ".qob");
    fsys::copy(host, rootfs / ".qob" / "inputs",
               fsys::copy_options::recursive | fsys::copy_options::copy_symlinks);
  }

  const Json config = Json::parse(ReadFile(image / "config.json"));
  const Json cfg = config.value("config", Json::object());
  std::vector<std::string> env = exec::FromParent({"PATH", "FAKE_VELUND_LOG"});
  for (const Json& e : cfg.value("Env", Json::array())) env.push_back(e.get<std::string>());
  env.insert(env.end(), o.env.begin(), o.env.end());
  env.push_back("VELUND_ROOTFS=" + rootfs.string());
  std::string workdir = !o.workdir.empty() ? o.workdir : cfg.value("WorkingDir", "");
  const fsys::path cwd = rootfs / fsys::path(workdir).relative_path();
  fsys::create_directories(cwd);

  qob::base::Result<std::string> program = exec::LookPath(o.entrypoint);
  if (!program) throw Failure{"run: " + program.error().message(), 127};
  exec::Command cmd{
      .path = *program, .args = o.args, .arg0 = o.entrypoint, .env = env, .dir = cwd.string()};
  cmd.stdout_to = exec::Output::Inherit();
  cmd.stderr_to = exec::Output::Inherit();
  auto [ctx, cancel] = qob::base::WithTimeout(qob::base::Background(), *timeout);
  qob::base::Error err = exec::Run(ctx, cmd);
  cancel();
  if (const auto* exit = qob::base::As<exec::ExitError>(err)) {
    std::cerr << "velund: " << o.entrypoint << ": " << err.message() << "\n";
    return exit->code > 0 ? exit->code : 1;
  }
  if (err) throw Failure{"run: " + err.message()};
  return 0;
}

std::string ReadVM(const Storage& s, const std::string& name) {
  if (!fsys::exists(s.VM(name))) throw Failure{"no vm " + name};
  return ReadFile(s.VM(name));
}

// Writes the changes of upper against lower as a changeset.
class Differ {
 public:
  Differ(archive* out, int64_t mtime, std::string exclude)
      : out_(out), mtime_(mtime), exclude_(std::move(exclude)) {}

  void Dir(const fsys::path& upper, const std::optional<fsys::path>& lower,
           const std::string& rel) {
    std::set<std::string> names;
    for (const auto& e : fsys::directory_iterator(upper)) names.insert(e.path().filename());
    if (lower) {
      for (const auto& e : fsys::directory_iterator(*lower)) names.insert(e.path().filename());
    }
    for (const std::string& name : names) {
      if (rel.empty() && name == exclude_) continue;
      const std::string path = rel.empty() ? name : rel + "/" + name;
      struct stat u {
      }, l{};
      const bool has_u = lstat((upper / name).c_str(), &u) == 0;
      const bool has_l = lower && lstat((*lower / name).c_str(), &l) == 0;
      if (!has_u) {
        Whiteout(rel, name);
        continue;
      }
      const bool same_type = has_l && (u.st_mode & S_IFMT) == (l.st_mode & S_IFMT);
      const bool same_meta = same_type && (u.st_mode & 07777) == (l.st_mode & 07777) &&
                             u.st_uid == l.st_uid && u.st_gid == l.st_gid;
      if (S_ISDIR(u.st_mode)) {
        if (!same_meta) Emit(upper / name, path, u);
        Dir(upper / name, same_type ? std::optional(*lower / name) : std::nullopt, path);
      } else if (!same_meta || !SameContent(upper / name, *lower / name, u)) {
        Emit(upper / name, path, u);
      }
    }
  }

 private:
  static bool SameContent(const fsys::path& a, const fsys::path& b, const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return fsys::read_symlink(a) == fsys::read_symlink(b);
    if (S_ISREG(st.st_mode)) return ReadFile(a) == ReadFile(b);
    return true;
  }

  void Whiteout(const std::string& rel, const std::string& name) {
    struct stat st {};
    st.st_mode = S_IFREG | 0644;
    Header(rel.empty() ? ".wh." + name : rel + "/.wh." + name, st, "");
  }

  void Emit(const fsys::path& p, const std::string& name, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) {
      Header(name + "/", st, "");
    } else if (S_ISLNK(st.st_mode)) {
      Header(name, st, fsys::read_symlink(p).string());
    } else if (S_ISREG(st.st_mode)) {
      const std::string data = ReadFile(p);
      Header(name, st, "", data.size());
      archive_write_data(out_, data.data(), data.size());
    }
  }

  void Header(const std::string& name, const struct stat& st, const std::string& link,
              size_t size = 0) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, st.st_mode & S_IFMT);
    archive_entry_set_perm(e, st.st_mode & 07777);
    archive_entry_set_uid(e, st.st_uid);
    archive_entry_set_gid(e, st.st_gid);
    archive_entry_set_mtime(e, mtime_, 0);
    archive_entry_set_size(e, static_cast<la_int64_t>(size));
    if (!link.empty()) archive_entry_set_symlink(e, link.c_str());
    if (archive_write_header(out_, e) != ARCHIVE_OK) {
      throw Failure{"write " + name + ": " + archive_error_string(out_)};
    }
    archive_entry_free(e);
  }

  archive* out_;         // the layer being written
  int64_t mtime_;        // the time of every entry
  std::string exclude_;  // the top-level directory left out
};

void StorageDiff(const Storage& s, const std::vector<std::string>& a) {
  std::string mtime, exclude, output, id;
  for (size_t i = 2; i < a.size(); ++i) {
    if (a[i] == "--mtime" && i + 1 < a.size()) {
      mtime = a[++i];
    } else if (a[i] == "--exclude" && i + 1 < a.size()) {
      exclude = a[++i];
    } else if (a[i] == "-o" && i + 1 < a.size()) {
      output = a[++i];
    } else if (id.empty() && a[i][0] != '-') {
      id = a[i];
    } else {
      throw Failure{"storage diff: unexpected " + a[i], 2};
    }
  }
  if (mtime.empty() || output.empty() || id.empty()) {
    throw Failure{"storage diff: --mtime, -o and a storage id are required", 2};
  }
  const fsys::path entry = s.Entry(id);
  if (!fsys::exists(entry / "image")) throw Failure{"storage diff: no entry " + id};
  const fsys::path lower = s.Image(ReadFile(entry / "image")) / "rootfs";
  archive* out = archive_write_new();
  archive_write_set_format_pax_restricted(out);
  archive_write_add_filter_gzip(out);
  archive_write_set_options(out, "gzip:!timestamp");
  if (archive_write_open_filename(out, output.c_str()) != ARCHIVE_OK) {
    throw Failure{"storage diff: " + std::string(archive_error_string(out))};
  }
  Differ(out, std::stoll(mtime), exclude).Dir(entry / "rootfs", lower, "");
  if (archive_write_close(out) != ARCHIVE_OK) {
    throw Failure{"storage diff: " + std::string(archive_error_string(out))};
  }
  archive_write_free(out);
}

int Main(const std::vector<std::string>& a) {
  if (const std::string log = Env("FAKE_VELUND_LOG"); !log.empty()) {
    std::ofstream(log, std::ios::app) << Json(a).dump() << "\n";
  }
  const std::string command = a.size() >= 2 ? a[0] + " " + a[1] : a.empty() ? "" : a[0];
  if (!command.empty() && command.rfind(Env("FAKE_VELUND_FAIL", "\n"), 0) == 0) {
    throw Failure{"injected failure of " + command};
  }
  if (command == "version --json") {
    std::cout << Json{{"version", Env("FAKE_VELUND_VERSION", "1.0.0")}, {"commit", "fake"}} << "\n";
    return 0;
  }
  if (command == "guest --json") {
    const std::string guest = Env("FAKE_VELUND_GUEST", "sha256:" + std::string(64, 'a'));
    if (guest == "none") throw Failure{"velund: unknown command \"guest\"", 2};
    LoadConfig();
    std::cout << Json{{"digest", guest}} << "\n";
    return 0;
  }
  const Config c = LoadConfig();
  const Storage s{c.storage.dir};
  if (command == "image load" && a.size() == 4 && a[2] == "-i") {
    ImageLoad(s, a[3]);
  } else if (command == "image rm" && a.size() == 3) {
    fsys::remove_all(s.Image(a[2]));
  } else if (a.size() >= 1 && a[0] == "run") {
    return Run(c, s, a);
  } else if (command == "vm inspect" && a.size() == 4 && a[2] == "--json") {
    std::cout << Json{{"rootfsDir", (s.Entry(ReadVM(s, a[3])) / "rootfs").string()}} << "\n";
  } else if (command == "vm rm" && a.size() == 4 && a[2] == "-f") {
    if (fsys::exists(s.VM(a[3]))) {
      fsys::remove_all(s.Entry(ReadVM(s, a[3])));
      fsys::remove(s.VM(a[3]));
    }
  } else if (command == "storage diff") {
    StorageDiff(s, a);
  } else {
    throw Failure{"velund: unknown command \"" + command + "\"", 2};
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  try {
    return Main(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const Failure& f) {
    // _Exit: a failed command leaves its archive handles to the system.
    std::cerr << f.message << std::endl;
    std::_Exit(f.code);
  } catch (const std::exception& e) {
    std::cerr << "velund: " << e.what() << std::endl;
    std::_Exit(1);
  }
}
