/*
 * Checks the decoding of image configurations through DecodeImageConfig alone. One test compares
 * the fields decoded from a full document, the other feeds it inputs that must fail.
 */
#include "internal/ociclient/image_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qob::ociclient {
namespace {

using ::testing::ElementsAre;

// The "config" object also carries a member the decoder does not know, so the test shows as well
// that such a member does not fail the decoding.
TEST(ImageConfigTest, DecodesEveryMember) {
  base::Result<ImageConfig> c = DecodeImageConfig(R"({
    "created": "2025-01-31T09:15:00Z", "author": "me", "architecture": "arm64", "os": "linux",
    "os.version": "6.1", "os.features": ["f"], "variant": "v8",
    "config": {"User": "app", "ExposedPorts": {"80/tcp": {}, "53/udp": {}}, "Env": ["A=1"],
               "Entrypoint": ["/init"], "Cmd": null, "Volumes": {"/data": {}},
               "WorkingDir": "/srv", "Labels": {"k": "v"}, "StopSignal": "SIGTERM",
               "ArgsEscaped": true, "Unknown": 1},
    "rootfs": {"type": "layers", "diff_ids": ["sha256:aa"]},
    "history": [{"created_by": "step", "empty_layer": true}, {"comment": "c", "author": "a"}]
  })");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Created, "2025-01-31T09:15:00Z");
  EXPECT_EQ(c->OSVersion, "6.1");
  EXPECT_THAT(c->OSFeatures, ElementsAre("f"));
  EXPECT_EQ(c->Variant, "v8");
  // The expected order is that of the document; sorted names would put "53/udp" first.
  EXPECT_THAT(c->Config.ExposedPorts, ElementsAre("80/tcp", "53/udp"));
  EXPECT_THAT(c->Config.Volumes, ElementsAre("/data"));
  EXPECT_THAT(*c->Config.Entrypoint, ElementsAre("/init"));
  EXPECT_FALSE(c->Config.Cmd);  // null is no command, not an empty one
  EXPECT_TRUE(c->Config.ArgsEscaped);
  EXPECT_EQ(c->Config.Labels.at("k"), "v");
  EXPECT_EQ(c->RootFS, (RootFS{"layers", {"sha256:aa"}}));
  // Whole entries are compared, so members an entry lacks must keep their defaults.
  EXPECT_EQ(c->History, (std::vector<History>{{.CreatedBy = "step", .EmptyLayer = true},
                                              {.Author = "a", .Comment = "c"}}));
}

TEST(ImageConfigTest, RefusesMembersOfTheWrongKind) {
  // In turn: an array where an object serves as a set, an object where a list belongs, a document
  // that is not an object, and text that ends too early.
  EXPECT_FALSE(DecodeImageConfig(R"({"config": {"ExposedPorts": ["80/tcp"]}})"));
  EXPECT_FALSE(DecodeImageConfig(R"({"history": {}})"));
  EXPECT_FALSE(DecodeImageConfig(R"([])"));
  EXPECT_FALSE(DecodeImageConfig("{"));
}

}  // namespace
}  // namespace qob::ociclient
