/*
 * Tests the product layer against the fake "complete" processing library: the autorun entry name
 * built from a title and a device, the names, version and ports, the panel tables, the JSON
 * variable skeleton, the device state across Start, InitDevice and Stop, and the per-device
 * autostart file. Every Process_Torvin here is built from FakeLibrary, so each expected string
 * comes from that fake. The autorun test points XDG_CONFIG_HOME at a temporary folder, so its
 * .desktop file lands under that folder's autostart directory.
 */
#include <gtest/gtest.h>

#include "app/product.h"
#include "library/library.h"
#include "tests/support/support.h"

#include <cstdlib>

using mirlot::app::AutorunName;

TEST(Product, AutorunName) {
  // The cases pin the sanitising rule: each run of characters other than ASCII letters, digits and
  // underscores becomes one underscore, and runs at either end are dropped. So " (" in the title
  // becomes a single "_", and the closing ")" vanishes. "Carte Éà/..\x" collapses to "Carte_x",
  // blank or empty devices leave only the trailing separator, and "a__b" keeps both underscores.
  const std::pair<const char*, const char*> cases[] = {
      {"ASIO Card 1", "MIRLOT_TORVIN_QZ_Asio_Mode_ASIO_Card_1"},
      {"   ", "MIRLOT_TORVIN_QZ_Asio_Mode_"},
      {"", "MIRLOT_TORVIN_QZ_Asio_Mode_"},
      {"Carte Éà/..\\x", "MIRLOT_TORVIN_QZ_Asio_Mode_Carte_x"},
      {"a__b", "MIRLOT_TORVIN_QZ_Asio_Mode_a__b"},
  };
  // The device text is streamed into the failure message so a failing row can be told apart from
  // the others.
  for (auto [device, want] : cases) EXPECT_EQ(AutorunName("MIRLOT TORVIN.QZ (Asio Mode)", device), want) << device;
}

namespace {

// Each test gets a fresh library; a failed load is reported with the loader's error text instead
// of stopping the test at this point.
std::shared_ptr<mirlot::library::ProcessLibrary> FakeLibrary() {
  auto lib = mirlot::library::Load({"Torvin.QZ", std::string(MIRLOT_FAKES_DIR) + "/complete/mirlot.torvin.qz", "torvin_", "torvin"});
  EXPECT_TRUE(lib) << lib.error.Text();
  return lib.value;
}

}  // namespace

// The short name is upper-cased from the library's "Torvin.QZ", and GetName is expected to equal
// the title.
TEST(Product, NamesFollowTheLibrarysName) {
  mirlot::app::Process_Torvin p(FakeLibrary());
  EXPECT_EQ(p.GetShortName(), "TORVIN.QZ");
  EXPECT_EQ(p.GetTitle(), "MIRLOT TORVIN.QZ (Asio Mode)");
  EXPECT_EQ(p.GetName(), p.GetTitle());
  EXPECT_EQ(p.GetLongName(), "MIRLOT TORVIN.QZ Station Host (Asio Mode)");
  EXPECT_EQ(p.GetVersion(), "1.3.18");
  EXPECT_EQ(p.GetHTTPport(), 50001u);
  EXPECT_EQ(p.GetWebHTTPport(), 50000u);
}

TEST(Product, PanelDescription) {
  mirlot::app::Process_Torvin p(FakeLibrary());
  const auto vu = p.GetVu();
  // ASSERT rather than EXPECT, because the indexed checks below would read past the end of a
  // shorter vector.
  ASSERT_EQ(vu.size(), 6u);
  EXPECT_EQ(vu[0].InValueWarnth, -9);
  // Only the first meter carries a warning level, -9; every other entry must stay at 0.
  for (size_t i = 1; i < vu.size(); ++i) EXPECT_EQ(vu[i].InValueWarnth, 0) << i;
  EXPECT_EQ(vu[3].Dims, "SL|LO|ML|MH|HI|SH");
  EXPECT_EQ(vu[1].BypassVar, "preset.agc.on");
  EXPECT_FLOAT_EQ(vu[2].StepMinor, 7.5f);
  EXPECT_EQ(vu[5].Title, "Output");

  const auto top = p.GetTop();
  ASSERT_EQ(top.size(), 1u);
  EXPECT_TRUE(top[0].Invert);
  EXPECT_EQ(top[0].Title, "By-Pass");
  const auto buttons = p.GetButton();
  ASSERT_EQ(buttons.size(), 1u);
  EXPECT_EQ(buttons[0].LabelOff, "BYPASS");
  EXPECT_EQ(buttons[0].Type, "");
  const auto shown = p.GetButtonsDisplay();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].Display);
}

// The comparison is on exact text, so tab indentation, key order (processorname before settings
// before presetlist, not alphabetical) and a null in every leaf are all fixed by this test.
TEST(Product, JsonVariableDocument) {
  mirlot::app::Process_Torvin p(FakeLibrary());
  const std::string want =
      "{\n\t\"processorname\": null,\n\t\"settings\": {\n\t\t\"general\": {\n\t\t\t\"operate\": null\n\t\t}\n\t},\n"
      "\t\"presetlist\": null,\n\t\"presetinfo\": {\n\t\t\"name\": null\n\t},\n"
      "\t\"preset\": {\n\t\t\"agc\": {\n\t\t\t\"on\": null\n\t\t},\n\t\t\"bandprocess\": {\n\t\t\t\"on\": null\n\t\t}\n\t},\n"
      "\t\"status\": {\n\t\t\"preset_changed\": null\n\t},\n"
      "\t\"vu\": {\n"
      "\t\t\"in\": {\n\t\t\t\"vu\": {\n\t\t\t\t\"pk\": null,\n\t\t\t\t\"hold\": null,\n\t\t\t\t\"vu\": null\n\t\t\t}\n\t\t},\n"
      "\t\t\"agc\": {\n\t\t\t\"gated\": null,\n\t\t\t\"gain\": {\n\t\t\t\t\"pk\": null,\n\t\t\t\t\"hold\": null\n\t\t\t}\n\t\t},\n"
      "\t\t\"agcwide\": {\n\t\t\t\"gated\": null,\n\t\t\t\"gain\": {\n\t\t\t\t\"pk\": null,\n\t\t\t\t\"hold\": null\n\t\t\t}\n\t\t},\n"
      "\t\t\"bandprocess\": {\n\t\t\t\"gated\": null,\n\t\t\t\"gain\": {\n\t\t\t\t\"pk\": null,\n\t\t\t\t\"hold\": null\n\t\t\t}\n\t\t},\n"
      "\t\t\"limiter\": {\n\t\t\t\"gain\": {\n\t\t\t\t\"pk\": null,\n\t\t\t\t\"hold\": null\n\t\t\t}\n\t\t},\n"
      "\t\t\"out\": {\n\t\t\t\"vu\": {\n\t\t\t\t\"pk\": null,\n\t\t\t\t\"hold\": null,\n\t\t\t\t\"vu\": null\n\t\t\t}\n\t\t},\n"
      "\t\t\"setup\": {\n\t\t\t\"show_agcwide\": null,\n\t\t\t\"show_2bagc\": null\n\t\t}\n"
      "\t}\n}";
  EXPECT_EQ(p.GetJSONVars(), want);
}

TEST(Product, DeviceState) {
  mirlot::app::Process_Torvin p(FakeLibrary());
  // Before any InitDevice, Start reports the device as loaded.
  p.Start();
  EXPECT_TRUE(p.DeviceLoaded());
  // InitDevice clears the loaded state and stores the device name and the instance count.
  p.InitDevice("ASIO Card 1", 3, "HKEY_CURRENT_USER\\x");
  EXPECT_FALSE(p.DeviceLoaded()) << "a new device starts unloaded";
  EXPECT_EQ(p.DeviceName(), "ASIO Card 1");
  EXPECT_EQ(p.UsedInstances(), 3);
  p.Start();
  p.Stop();
  EXPECT_FALSE(p.DeviceLoaded());
}

TEST(Product, AutorunEntryFollowsTheDevice) {
  mirlot::test::TempDir home;
  // setenv changes the environment of the whole test process, and it is undone at the end.
  setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  mirlot::app::Process_Torvin p(FakeLibrary());
  p.InitDevice("ASIO Card 1", 2, "");
  EXPECT_FALSE(p.HasAutoRun());
  ASSERT_TRUE(p.CreateAutorun().Ok());
  EXPECT_TRUE(p.HasAutoRun());
  // The file name is AutorunName of the title and the device, plus ".desktop".
  const auto entry = home.path() / "autostart" / "MIRLOT_TORVIN_QZ_Asio_Mode_ASIO_Card_1.desktop";
  const std::string text = mirlot::test::ReadFile(entry);
  EXPECT_NE(text.find("-m -e \"ASIO Card 1\""), std::string::npos) << text;
  // The entry belongs to the device it was made for, so switching to "Other" hides it, and
  // switching back lets DeleteAutorun find it.
  p.InitDevice("Other", 2, "");
  EXPECT_FALSE(p.HasAutoRun()) << "the entry is per device";
  p.InitDevice("ASIO Card 1", 2, "");
  ASSERT_TRUE(p.DeleteAutorun().Ok());
  EXPECT_FALSE(p.HasAutoRun());
  unsetenv("XDG_CONFIG_HOME");
}
