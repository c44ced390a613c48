/*
 * Exercises the JSON forms of the records, media type detection, digest validation, the verifier
 * and the Base64 codec. Encoding tests compare with literal JSON, since the exact bytes decide the
 * digest, and several decode the result again to show that nothing was lost. Decoding tests feed
 * hand-written texts and look for a telling part of the error message. An Error converts to true
 * when it holds a failure, so EXPECT_FALSE on an Error means success, while for a Result it means
 * failure.
 */
#include "internal/oci/descriptor.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/base/hash.hpp"
#include "internal/oci/base64.hpp"
#include "internal/oci/errors.hpp"

namespace qob::oci {
namespace {

TEST(EmptyJSONDescriptor, IsTheTwoBytesWithTheirDigestEmbedded) {
  const Descriptor d = EmptyJSONDescriptor();
  EXPECT_EQ(d.media_type, "application/vnd.oci.empty.v1+json");
  // Compared with a computed hash and then with kEmptyJSONDigest, which ties the written-out
  // constant to the real content.
  EXPECT_EQ(d.digest, base::SHA256Digest("{}"));
  EXPECT_EQ(d.digest, kEmptyJSONDigest);
  EXPECT_EQ(d.size, 2);
  EXPECT_EQ(d.data, "{}");
  EXPECT_EQ(
      *Encode(d),
      R"({"mediaType":"application/vnd.oci.empty.v1+json","digest":"sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a","size":2,"data":"e30="})");
}

// A full manifest against its exact text: a change in member order, escaping or the omit rules
// shows up here.
TEST(Encode, ArtifactManifestIsCanonical) {
  Manifest m;
  m.media_type = std::string(kMediaTypeImageManifest);
  m.artifact_type = "application/vnd.zorvik.package.v1";
  m.config = EmptyJSONDescriptor();
  Descriptor layer = DescriptorFor("application/vnd.zorvik.manifest.v1+json", "hello");
  layer.annotations = {{std::string(kAnnotationTitle), "zorvik-package.json"}};
  m.layers = {layer};
  // Annotations come out sorted, with Go's HTML escaping.
  m.annotations = {{"z.last", "2"}, {"a.first", "<x&y>"}};
  // The layer has no "data" member because DescriptorFor embeds nothing, while the config carries
  // "e30=" from EmptyJSONDescriptor.
  const std::string want =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
      R"("artifactType":"application/vnd.zorvik.package.v1",)"
      R"("config":{"mediaType":"application/vnd.oci.empty.v1+json","digest":"sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a","size":2,"data":"e30="},)"
      R"("layers":[{"mediaType":"application/vnd.zorvik.manifest.v1+json",)"
      R"("digest":"sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824","size":5,)"
      R"("annotations":{"org.opencontainers.image.title":"zorvik-package.json"}}],)"
      R"("annotations":{"a.first":"\u003cx\u0026y\u003e","z.last":"2"}})";
  base::Result<std::string> got = Encode(m);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, want);
  // The way back must undo the escaping and the Base64, and members left out must return as
  // defaults, or the records would not be equal.
  base::Result<Manifest> back = DecodeManifest(*got);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(Encode, EmptyListsAreArraysAndOptionalMembersAreLeftOut) {
  // schemaVersion appears because it defaults to 2; the empty mediaType of the index is omitted.
  // In the bare manifest below, the config still shows its three fixed members, as a descriptor
  // does not omit them.
  EXPECT_EQ(*Encode(Index{}), R"({"schemaVersion":2,"manifests":[]})");
  Manifest bare;
  EXPECT_EQ(*Encode(bare),
            R"({"schemaVersion":2,"config":{"mediaType":"","digest":"","size":0},"layers":[]})");
}

TEST(Encode, IndexWithPlatformsAndSubject) {
  Index i;
  i.media_type = std::string(kMediaTypeImageIndex);
  // The one-letter contents only serve to give the entries and the subject different digests.
  Descriptor entry = DescriptorFor(kMediaTypeImageManifest, "m");
  entry.platform = Platform{.architecture = "arm64", .os = "linux", .variant = "v8"};
  Descriptor windows = DescriptorFor(kMediaTypeImageManifest, "w");
  windows.platform = Platform{.architecture = "amd64",
                              .os = "windows",
                              .os_version = "10.0.17763",
                              .os_features = {"win32k"}};
  i.manifests = {entry, windows};
  i.subject = DescriptorFor(kMediaTypeImageManifest, "s");
  base::Result<std::string> text = Encode(i);
  ASSERT_TRUE(text);
  // Searches for the platform fragment alone, so the test need not spell out the digests around
  // it. The fragment closes right after "variant", which also shows that the unset os.version and
  // os.features are left out.
  EXPECT_NE(text->find(R"("platform":{"architecture":"arm64","os":"linux","variant":"v8"})"),
            std::string::npos)
      << *text;
  EXPECT_NE(
      text->find(
          R"("platform":{"architecture":"amd64","os":"windows","os.version":"10.0.17763","os.features":["win32k"]})"),
      std::string::npos)
      << *text;
  // Equality of the whole index also covers the subject, which the searches above do not look at.
  base::Result<Index> back = DecodeIndex(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, i);
}

// In the Docker text "size" comes before "digest", so this also shows that decoding does not
// depend on member order.
TEST(Decode, DockerManifestUnknownMembersAndLetterCase) {
  const std::string docker =
      R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json",)"
      R"("config":{"mediaType":"application/vnd.docker.container.image.v1+json","size":7023,)"
      R"("digest":"sha256:b5b2b2c507a0944348e0303114d8d93aaaa081732b86451d9bce1f432a537bc7"},)"
      R"("layers":[{"mediaType":"application/vnd.docker.image.rootfs.diff.tar.gzip","size":32654,)"
      R"("digest":"sha256:e692418e4cbaf90ca69d05a66403747baa33ee08806650b51fab815ad7fc331f"}],)"
      R"("FutureMember":{"x":1}})";
  base::Result<Manifest> m = DecodeManifest(docker);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->media_type, kMediaTypeDockerManifest);
  EXPECT_EQ(m->config.media_type, kMediaTypeDockerContainerConfig);
  EXPECT_EQ(m->config.size, 7023);
  ASSERT_EQ(m->layers.size(), 1u);
  EXPECT_EQ(m->layers[0].size, 32654);

  // "y" is no valid digest, yet it decodes: FromJSON stores the text and leaves the grammar to
  // ValidateDigest.
  base::Result<Descriptor> d = DecodeDescriptor(R"({"MediaType":"x","DIGEST":"y","Size":3})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->media_type, "x");
  EXPECT_EQ(d->digest, "y");
  EXPECT_EQ(d->size, 3);
}

TEST(Decode, RefusesWrongTypesAndBadData) {
  // Each text breaks one rule: a number given as a string, a fraction for an integer, a non-string
  // annotation, malformed Base64, and an array where the record's object belongs. The second value
  // is what the message must mention so that the culprit can be found.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"size":"12"})", "size"},
      {R"({"size":1.5})", "size"},
      {R"({"annotations":{"a":1}})", "annotations"},
      {R"({"data":"not base64!"})", "illegal base64 data"},
      {R"([1,2])", "Descriptor"},
  };
  for (const auto& [text, mentions] : cases) {
    base::Result<Descriptor> d = DecodeDescriptor(text);
    ASSERT_FALSE(d) << text;
    EXPECT_NE(d.error().message().find(mentions), std::string::npos) << d.error().message();
  }
  // An object is not accepted in place of the layer list, even though its values could be walked.
  base::Result<Manifest> m = DecodeManifest(R"({"layers":{"a":1}})");
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().message().find("layers"), std::string::npos) << m.error().message();
  // A registry's document nested 30,000 deep (60 KB, under the manifest
  // limit) is refused by the reader, before anything walks it.
  const std::string deep =
      R"({"annotations":)" + std::string(30000, '[') + std::string(30000, ']') + "}";
  // Both record types must give the same parse error, which DecodeText passes on unchanged.
  for (const base::Error& err : {DecodeManifest(deep).error(), DecodeIndex(deep).error()}) {
    EXPECT_EQ(err.message(), "json: exceeded max depth");
  }
}

// Goes through the choices in order: a declared type wins even if unknown, then "manifests" marks
// an index, and the rest, including text that is not JSON, counts as an image manifest.
TEST(DetectManifestMediaType, DeclaredElseByShape) {
  EXPECT_EQ(DetectManifestMediaType(R"({"mediaType":"application/x"})"), "application/x");
  EXPECT_EQ(DetectManifestMediaType(R"({"manifests":[]})"), kMediaTypeImageIndex);
  EXPECT_EQ(DetectManifestMediaType(R"({"layers":[]})"), kMediaTypeImageManifest);
  EXPECT_EQ(DetectManifestMediaType("not json"), kMediaTypeImageManifest);
}

TEST(ValidateDigest, OnlySha256WithLowerCaseHex) {
  EXPECT_FALSE(ValidateDigest(base::SHA256Digest("x")));
  // Several entries have the right length so that only one rule can refuse them: "../../" is 6
  // characters and with 58 more makes 64, and the sha512 entry has the 128 digits of that
  // algorithm. Others are empty, one digit too long, in upper case or without the prefix.
  const std::string bad[] = {
      "",
      "sha256:",
      "sha256:" + std::string(64, 'F'),
      "sha256:" + std::string(65, 'a'),
      "sha256:../../" + std::string(58, 'a'),
      "sha512:" + std::string(128, 'a'),
      "SHA256:" + std::string(64, 'a'),
      std::string(64, 'a'),
  };
  for (const std::string& d : bad) {
    base::Error err = ValidateDigest(d);
    EXPECT_TRUE(base::Is(err, ErrInvalidDigest)) << d;
  }
  EXPECT_EQ(ValidateDigest("abc").message(), "invalid digest \"abc\": missing algorithm");
}

TEST(Verify, SizeAndDigestAgainstTheDescriptor) {
  const Descriptor d = DescriptorFor("application/octet-stream", "payload");
  struct Case {
    std::string content;
    base::Error want;  // empty for success
  };
  // "payload" has 7 bytes, so 8 are too many and 6 too few. "paylOad" has 7 again and passes the
  // size checks, which leaves the difference to the digest.
  const Case cases[] = {
      {"payload", {}},
      {"payload!", ErrSizeExceeded},
      {"payloa", ErrUnexpectedEOF},
      {"paylOad", ErrMismatchedDigest},
  };
  for (const Case& c : cases) {
    base::Error err = Verify(d, c.content);
    if (!c.want) {
      EXPECT_FALSE(err) << c.content << ": " << err.message();
    } else {
      EXPECT_TRUE(base::Is(err, c.want)) << c.content << ": " << err.message();
    }
  }
  Descriptor bad = d;
  // The content is right here; only the digest's form is wrong, and that must be reported ahead of
  // a mismatch.
  bad.digest = "sha256:nothex";
  EXPECT_TRUE(base::Is(Verify(bad, "payload"), ErrInvalidDigest));
}

// The first verifier reaches exactly 6 bytes without an error and fails on the seventh. The second
// gets the same bytes split as 2 and 4 instead of 3 and 3 and still finishes, so chunk borders do
// not affect the result.
TEST(Verifier, StopsAtTheFirstByteTooMany) {
  Verifier v(base::SHA256Digest("abcdef"), 6);
  EXPECT_FALSE(v.Write("abc"));
  EXPECT_FALSE(v.Write("def"));
  base::Error err = v.Write("g");
  EXPECT_TRUE(base::Is(err, ErrSizeExceeded)) << err.message();
  Verifier ok(base::SHA256Digest("abcdef"), 6);
  EXPECT_FALSE(ok.Write("ab"));
  EXPECT_FALSE(ok.Write("cdef"));
  EXPECT_FALSE(ok.Finish());
  EXPECT_EQ(ok.written(), 6);
}

TEST(Base64, RoundTripsAndRefusesMalformedText) {
  // Lengths 0 to 6 cover each padding case twice or more. The last string needs its explicit
  // length of 3, as it contains a zero byte that would otherwise end it.
  for (const std::string& s :
       {std::string(), std::string("f"), std::string("fo"), std::string("foo"), std::string("foob"),
        std::string("fooba"), std::string("foobar"), std::string("\xff\x00\x01", 3)}) {
    base::Result<std::string> back = base64::Decode(base64::Encode(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(base64::Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64::Encode("fo"), "Zm8=");
  // In turn: an incomplete group, a stray character after a full group, padding too early, data
  // after padding, and a trailing line feed, which is not skipped.
  for (const char* bad : {"Zm9", "Zm9v!", "Z=9v", "Zm==Zm9v", "Zm8=\n"}) {
    EXPECT_FALSE(base64::Decode(bad)) << bad;
  }
}

TEST(Base64, SaysWhereTheTextIsIllegal) {
  // An incomplete group is reported at its start, so "Zm9" gives 0. A foreign character is
  // reported at its own place: in "Zm9vZm9vYQ!=" two groups take bytes 0 to 7, Y and Q are 8 and
  // 9, and "!" is 10. Misplaced padding is reported at the first "=", hence 2 for "Zm==Zm9v".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zm9", "illegal base64 data at input byte 0"},
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zm9vZm9vYQ!=", "illegal base64 data at input byte 10"},
      {"Z=9v", "illegal base64 data at input byte 1"},
      {"Zm=v", "illegal base64 data at input byte 2"},
      {"Zm==Zm9v", "illegal base64 data at input byte 2"},
  };
  for (const auto& [text, message] : cases) {
    base::Result<std::string> got = base64::Decode(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), message) << text;
  }
  // Registries' JSON may set the unused bits of the last character.
  EXPECT_EQ(base64::Decode("Zh=="), "f");
}

// An index entry's platform enters by the alphabet of platform parts: a
// line feed, blank or escape in any part refuses the index.
TEST(Decode, IndexPlatformPartsKeepTheirAlphabet) {
  // Builds an index that is valid apart from the platform, which is inserted as raw JSON, so a
  // refusal below can only come from the platform.
  auto index = [](const std::string& platform) {
    return R"({"schemaVersion":2,"manifests":[{"mediaType":"m","digest":"sha256:)" +
           std::string(64, 'a') + R"(","size":1,"platform":)" + platform + "}]}";
  };
  EXPECT_TRUE(DecodeIndex(index(
      R"({"os":"windows","architecture":"amd64","os.version":"10.0.17763.1234","os.features":["win32k"]})")));
  // The raw literals keep escapes such as \n as JSON text, and the parser turns them into the real
  // characters. The cases put the bad character into variant, architecture, os and os.features in
  // turn, so each kind of part is seen to be checked.
  for (const char* platform :
       {R"({"os":"linux","architecture":"arm64","variant":"v1\nFORGED/app  6.6"})",
        R"({"os":"linux","architecture":"arm 64"})",
        R"({"os":"\u001b]0;x\u0007","architecture":"arm64"})",
        R"({"os":"linux","architecture":"arm64","os.features":["a\u202eb"]})"}) {
    base::Result<Index> got = DecodeIndex(index(platform));
    ASSERT_FALSE(got) << platform;
    // The message is made in the Platform overload and must survive the way up through the
    // descriptor and the list.
    EXPECT_NE(got.error().message().find("invalid platform part"), std::string::npos)
        << got.error().message();
  }
}

}  // namespace
}  // namespace qob::oci
