/*
 * Checks autorun entries as desktop files. Each test points XDG_CONFIG_HOME at its own temporary
 * folder, so entries are written as autostart/NAME.desktop inside it. CreateAutorun and
 * DeleteAutorun return an Error that is empty on success, which the ASSERT_FALSE and EXPECT_FALSE
 * calls rely on, and ExecValue builds the quoted command line stored in the entry.
 */
#include "platform/autorun.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "parameters/parameters.h"
#include "platform/paths.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;
using mirlot::parameters::ParametersManager;
namespace autorun = mirlot::platform::autorun;

namespace {

class AutorunTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1); }
  mirlot::test::TempDir dir_;
};

TEST_F(AutorunTest, EntryStartsTheProgramMinimisedOnTheDevice) {
  const std::string name = "MIRLOT_TORVIN_QZ_Asio_Mode_Speakers_USB_";
  EXPECT_FALSE(ParametersManager::HasAutoRun(name));
  ASSERT_FALSE(ParametersManager::CreateAutorun(name, "Speakers (USB)"));
  EXPECT_TRUE(ParametersManager::HasAutoRun(name));
  const std::string entry = mirlot::test::ReadFile(dir_.path() / "autostart" / (name + ".desktop"));
  EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << entry;
  // The entry starts the program's own executable with -m and -e and the quoted device name.
  EXPECT_NE(entry.find("\nExec=\"" + mirlot::platform::ExecutablePath() + "\" -m -e \"Speakers (USB)\"\n"),
            std::string::npos)
      << entry;
  ASSERT_FALSE(ParametersManager::DeleteAutorun(name));
  EXPECT_FALSE(ParametersManager::HasAutoRun(name));
  EXPECT_FALSE(ParametersManager::DeleteAutorun(name)) << "a missing entry is success";
}

TEST_F(AutorunTest, ExecValueEscapesForTheDesktopEntryFormat) {
  struct Case {
    std::vector<std::string> argv;
    std::string exec;
  } cases[] = {
      {{"/opt/my app/torvin-host", "-m", "-e", "JACK"}, R"("/opt/my app/torvin-host" -m -e "JACK")"},
      {{"/p", "-e", "a \"quoted\" $HOME `x`"}, R"("/p" -e "a \\"quoted\\" \\$HOME \\`x\\`")"},
      {{"/p", "-e", "back\\slash"}, R"("/p" -e "back\\\\slash")"},
      {{"/p", "-e", "100%"}, R"("/p" -e "100%%")"},
      {{"/p", "-e", "two\nlines"}, R"("/p" -e "two\nlines")"},
      {{"/p", "-e", "-"}, R"("/p" -e "-")"},
      {{"/p", "-e", "--x y"}, R"("/p" -e "--x y")"},
  };
  // Every argument is quoted. Quotes, dollars, backticks and backslashes get a backslash, and then
  // each backslash is doubled once more for the entry format, so one backslash becomes four. %
  // doubles, and a real newline becomes the two characters \n.
  for (const auto& c : cases) EXPECT_EQ(autorun::ExecValue(c.argv), c.exec);
}

TEST_F(AutorunTest, UnreachableFolderGivesTheRegistryTexts) {
  // The configuration folder is a file: the autostart folder cannot be made.
  const fs::path blocked = dir_.path() / "file";
  // Creates a plain file where a folder is expected, so the autostart folder below it cannot be
  // made.
  std::ofstream(blocked) << "x";
  ::setenv("XDG_CONFIG_HOME", blocked.c_str(), 1);
  EXPECT_FALSE(ParametersManager::HasAutoRun("x"));
  EXPECT_EQ(ParametersManager::CreateAutorun("x", "d"), "Failed to open registry Run key");
  EXPECT_EQ(ParametersManager::DeleteAutorun("x"), "Failed to open registry Run key");
  ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
  // A name that climbs out of the autostart folder is refused, and nothing is written beside it.
  EXPECT_EQ(ParametersManager::CreateAutorun("../escape", "d"), "Failed to save registry value");
  EXPECT_FALSE(fs::exists(dir_.path() / "escape.desktop"));
}

}  // namespace
