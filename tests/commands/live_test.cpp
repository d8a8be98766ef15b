// The command client against the real processing library.
#include <gtest/gtest.h>

#include "commands/command_client.h"
#include "library/instance.h"
#include "library/library.h"
#include "tests/support/support.h"

namespace {

using namespace mirlot::commands;

// Runs the client against a library loaded from the build's binary folder, with its storage kept
// in a temporary directory.
TEST(CommandClientLiveTest, TalksToTheProcessingLibrary) {
  mirlot::test::TempDir storage;
  auto lib = mirlot::library::Load(
      {"TORVIN.QZ", (mirlot::test::BinDir() / "mirlot.torvin.qz").string(), "torvin_", "TORVIN.QZ"});
  ASSERT_TRUE(lib) << lib.error.Text();
  auto params = lib.value->NewParameters();
  ASSERT_TRUE(params);
  auto instance = lib.value->CreateInstance(*params.value, storage.path().string(), 0);
  // The parameters are closed as soon as the instance is created, before its result is checked.
  params.value->Close();
  ASSERT_TRUE(instance) << instance.error.Text();
  auto made = NewClient(*instance.value);
  ASSERT_TRUE(made) << made.error.Text();
  auto& client = *made.value;

  // ASSERT_FALSE on an Error means the call succeeded; the name carries angle brackets and an
  // ampersand.
  ASSERT_FALSE(client.SetProcessorName("Studio <A> & B"));
  auto name = client.GetProcessorName();
  ASSERT_TRUE(name) << name.error.Text();
  EXPECT_EQ(name.value, "Studio <A> & B") << "escaped on the way, the same text back";
  auto info = client.GetInfo();
  ASSERT_TRUE(info) << info.error.Text();
  EXPECT_FALSE(info.value.product.empty());
  EXPECT_TRUE(client.GetStatus()) << client.GetStatus().error.Text();
  auto factory = client.GetFactoryList();
  ASSERT_TRUE(factory) << factory.error.Text();
  auto presets = client.GetPresetList();
  EXPECT_TRUE(presets) << presets.error.Text();
  // A preset that does not exist: the library's own error text comes back.
  mirlot::Error e = client.LoadPreset("no such preset \u2028");
  EXPECT_TRUE(e);
  EXPECT_NE(e.Text(), "empty answer");
  // After Close the client object is still there, but its calls fail with "failed"; the instance
  // itself is closed last.
  client.Close();
  EXPECT_EQ(client.GetProcessorName().error, "failed");
  instance.value->Close();
}

}  // namespace
