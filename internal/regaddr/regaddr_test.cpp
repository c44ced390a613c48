#include "internal/regaddr/regaddr.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace qob::regaddr {
namespace {

TEST(Normalize, StripsSchemeSlashAndLowersTheHostOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"  https://Host:5000/Team/Repo/ \t", "host:5000/Team/Repo"},
      {"http://LocalHost", "localhost"},
      {"host//", "host/"},                      // only one trailing slash goes
      {"HTTPS://Host", "https://Host"},         // the scheme test is case-sensitive
      {"https://http://Host", "host"},          // https:// first, then http://
      {"http://https://Host", "https://Host"},  // but not the other way round
      {"REGISTRY.Example.COM", "registry.example.com"},
      {"ÄRGER.example/Ä", "ärger.example/Ä"},  // Unicode lower-casing of the host part
      {"", ""},
      {"/", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Normalize(in), want) << in;
}

// Sets or unsets ZORVIK_PLAIN_HTTP for one test and restores it afterwards.
class PlainEnv {
 public:
  explicit PlainEnv(std::optional<std::string> value) {
    if (const char* old = ::getenv(kName)) saved_ = old;
    if (value) {
      ::setenv(kName, value->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }
  ~PlainEnv() {
    if (saved_) {
      ::setenv(kName, saved_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }

 private:
  static constexpr const char* kName = "ZORVIK_PLAIN_HTTP";
  std::optional<std::string> saved_;
};

// The names of this machine, with or without a port.
TEST(PlainHTTP, LoopbackNamesOnly) {
  PlainEnv env(std::nullopt);
  const std::pair<std::string, bool> cases[] = {
      {"LOCALHOST:5000", true},
      {"localhost", true},
      {"127.0.0.1:5000", true},
      {"127.0.0.1", true},
      {"[::1]:5000", true},
      {"::1", true},  // a bare IPv6 address: the split fails, the whole name is the host
      {"http://localhost:5000/", true},
      {" localhost:5000/team ", true},
      {"127.0.0.2:5000", false},  // how a loopback registry with TLS is reached
      {"[::1]", true},            // brackets without a port, as with 127.0.0.1
      {"[::1]/team/x", true},
      {"127.0.0.1/team/x", true},
      {"128.0.0.1", false},
      {"localhost.example.com:5000", false},
      {"registry.example.com", false},
      {"[::1]:5000]", false},
      {"", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(PlainHTTP(name), want) << name;
}

TEST(PlainHTTP, EnvironmentForcesPlainHTTPForTrueOrOne) {
  const std::pair<std::string, bool> cases[] = {
      {"true", true},   {"True", true}, {"TRUE", true}, {"1", true}, {"yes", false},
      {"false", false}, {"0", false},   {" 1", false},  {"", false},
  };
  for (const auto& [value, forced] : cases) {
    PlainEnv env(value);
    EXPECT_EQ(PlainHTTP("registry.example.com"), forced) << value;
    // No value turns the loopback rule off.
    EXPECT_TRUE(PlainHTTP("localhost:5000")) << value;
  }
}

}  // namespace
}  // namespace qob::regaddr
