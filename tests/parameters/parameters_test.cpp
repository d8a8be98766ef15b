/*
 * Checks ParametersManager over the platform registry, kept under a temporary XDG_CONFIG_HOME for
 * each test. It covers defaults on first start, saving before the change signal, how secrets pass
 * between pages (WebParameters) and storage, JSON type checks, the admin password check, partial
 * reads of a damaged key and the loading of known libraries. Set and SetWeb pair each setter with
 * a concurrent waiter on GetUpdateParam and check that the wait succeeded.
 */
#include "parameters/parameters.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "tests/support/support.h"

namespace reg = mirlot::platform::registry;
namespace crypto = mirlot::crypto;
using mirlot::parameters::KnownLibraries;
using mirlot::parameters::Parameters;
using mirlot::parameters::ParametersManager;
using mirlot::parameters::WebParameters;

namespace {

constexpr const char* kKey = "SOFTWARE\\MIRLOT\\TORVIN.QZ.asio\\parameters";

class ParametersTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1); }
  /// Sets the settings while a stand-in supervisor takes the change signal.
  static mirlot::Error Set(ParametersManager& m, const Parameters& p) {
    // The waiter starts before the setter, so the change signal is already being waited on when
    // SetAllParameters sends it.
    auto taker = std::async(std::launch::async, [&] { return m.GetUpdateParam().Wait(); });
    mirlot::Error e = m.SetAllParameters(p);
    EXPECT_TRUE(taker.get());
    return e;
  }
  static mirlot::Error SetWeb(ParametersManager& m, const WebParameters& w) {
    auto taker = std::async(std::launch::async, [&] { return m.GetUpdateParam().Wait(); });
    mirlot::Error e = m.SetAllWebParameters(w);
    EXPECT_TRUE(taker.get());
    return e;
  }
  mirlot::test::TempDir dir_;
};

TEST_F(ParametersTest, FirstStartCreatesTheKeyWithDefaults) {
  ParametersManager m("TORVIN.QZ");
  const Parameters p = m.GetAllParameters();
  // On the first start no key exists yet; the manager creates it, and a second manager then
  // reports IsInstalled from that key's presence.
  EXPECT_FALSE(p.IsInstalled);
  EXPECT_TRUE(p.StartupCheckUpdate);
  EXPECT_FALSE(p.ShowStats);
  EXPECT_TRUE(reg::OpenKey(reg::Hive::CurrentUser, kKey, reg::kKeyRead));

  ParametersManager again("TORVIN.QZ");
  EXPECT_TRUE(again.GetAllParameters().IsInstalled) << "read from an existing key";
}

TEST_F(ParametersTest, ChangesAreSavedBeforeTheSupervisorHearsOfThem) {
  ParametersManager m("TORVIN.QZ");
  Parameters p = m.GetAllParameters();
  p.ShowStats = true;
  p.StartupCheckUpdate = false;
  p.SSLCertificate = "CERT";
  auto supervisor = std::async(std::launch::async, [&] {
    m.GetUpdateParam().Wait();
    // What a page reloads when told: the new values, already in the registry.
    auto key = reg::OpenKey(reg::Hive::CurrentUser, kKey, reg::kKeyRead);
    // Read inside the waiter, so both the manager's value and the stored integer are seen as soon
    // as the signal arrives.
    return std::pair{m.GetAllParameters().ShowStats, key.value.GetInteger("ShowStats").value};
  });
  ASSERT_FALSE(m.SetAllParameters(p));
  const auto [shown, stored] = supervisor.get();
  EXPECT_TRUE(shown);
  EXPECT_EQ(stored, 1u);

  ParametersManager after("TORVIN.QZ");
  Parameters q = after.GetAllParameters();
  EXPECT_TRUE(q.ShowStats);
  EXPECT_FALSE(q.StartupCheckUpdate);
  EXPECT_EQ(q.SSLCertificate, "CERT");
  auto key = reg::OpenKey(reg::Hive::CurrentUser, kKey, reg::kKeyRead);
  // IsInstalled is derived from the key and never written as a value.
  EXPECT_TRUE(reg::IsNotFound(key.value.GetValue("IsInstalled").error)) << "never stored";
}

TEST_F(ParametersTest, PagesNeverSeeSecretsAndTheMarkerKeepsThem) {
  ParametersManager m("TORVIN.QZ");
  WebParameters w = m.GetAllWebParameters();
  EXPECT_EQ(w.ToJSON(),
            R"({"SSLCertificate":"","SSLPrivate":"","AdminPassword":"","IsInstalled":false,"ShowStats":false,"StartupCheckUpdate":true})");
  // Only the named fields are replaced; the rest keep their loaded values.
  ASSERT_FALSE(w.FromJSON(R"({"AdminPassword":"s3cret","SSLPrivate":"key"})"));
  ASSERT_FALSE(SetWeb(m, w));
  const Parameters stored = m.GetAllParameters();
  // The admin password is stored as the output of crypto::Encrypt, and Decrypt recovers the clear
  // text.
  EXPECT_EQ(stored.AdminPassword.text, crypto::Encrypt("s3cret").value);
  EXPECT_EQ(stored.AdminPassword.Decrypt(), "s3cret");

  WebParameters shown = m.GetAllWebParameters();
  const std::string marker(crypto::kHiddenMarker);
  // Stored secrets go out as the hidden marker, never as their values; the empty SSLCertificate
  // stays empty.
  EXPECT_EQ(shown.ToJSON(), R"({"SSLCertificate":"","SSLPrivate":")" + marker + R"(","AdminPassword":")" + marker +
                                R"(","IsInstalled":false,"ShowStats":false,"StartupCheckUpdate":true})");
  // Sent back unchanged: the marker keeps the stored secrets.
  WebParameters back;
  ASSERT_FALSE(back.FromJSON(shown.ToJSON()));
  ASSERT_FALSE(SetWeb(m, back));
  EXPECT_EQ(m.GetAllParameters().AdminPassword, stored.AdminPassword);
  EXPECT_EQ(m.GetAllParameters().SSLPrivate, stored.SSLPrivate);
  // An empty text removes the secret.
  ASSERT_FALSE(back.FromJSON(R"({"AdminPassword":""})"));
  ASSERT_FALSE(SetWeb(m, back));
  EXPECT_EQ(m.GetAllParameters().AdminPassword.text, "");
  EXPECT_EQ(m.GetAllParameters().SSLPrivate, stored.SSLPrivate);
}

TEST_F(ParametersTest, WebParametersFromJSONRefusesWrongTypesWhole) {
  WebParameters w;
  w.SSLCertificate = "keep";
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"ShowStats":1})", "json: cannot unmarshal number into field WebParameters.ShowStats of type bool"},
      {R"({"SSLCertificate":"x","AdminPassword":5})", "json: cannot unmarshal number into field WebParameters.AdminPassword of type string"},
      {R"([1])", "json: cannot unmarshal array into WebParameters"},
      {R"({"ShowStats":tru})", "invalid JSON"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(w.FromJSON(c.json).Text(), c.error) << c.json;
    EXPECT_EQ(w.SSLCertificate, "keep");
  }
  // A 70000-character secret is refused with crypto::kTooLong instead of being stored.
  const std::string huge = "{\"AdminPassword\":\"" + std::string(70000, 'x') + "\"}";
  EXPECT_EQ(w.FromJSON(huge), crypto::kTooLong);
}

TEST_F(ParametersTest, CheckAdminAcceptsExactlyThePassword) {
  ParametersManager m("TORVIN.QZ");
  // No password: only the empty one passes.
  EXPECT_FALSE(m.CheckAdmin(""));
  EXPECT_EQ(m.CheckAdmin("x"), "invalid admin password");

  Parameters p = m.GetAllParameters();
  p.AdminPassword.text = "5f933566e6a228758725650790720349";  // legacy: MD5 of "password"
  ASSERT_FALSE(Set(m, p));
  // The older stored form is still accepted, and the comparison is case sensitive.
  EXPECT_FALSE(m.CheckAdmin("password"));
  EXPECT_EQ(m.CheckAdmin("Password"), "invalid admin password");
  EXPECT_EQ(m.CheckAdmin(""), "invalid admin password");

  p.AdminPassword.text = crypto::Encrypt("top secret").value;
  ASSERT_FALSE(Set(m, p));
  EXPECT_FALSE(m.CheckAdmin("top secret"));
  EXPECT_EQ(m.CheckAdmin("top secre"), "invalid admin password");
  EXPECT_EQ(m.CheckAdmin(std::string(70000, 'x')), crypto::kTooLong);

  p.AdminPassword.text = "not base64!!";
  ASSERT_FALSE(Set(m, p));
  // A stored text that does not decode gives the base64 decoder's error, not the wrong-password
  // text.
  EXPECT_EQ(m.CheckAdmin("x").Text(), "illegal base64 data at input byte 3");
}

TEST_F(ParametersTest, DamagedValueReadsWhatItCan) {
  {
    // Writes the key by hand, with a string where ShowStats expects an integer.
    auto key = reg::CreateKey(reg::Hive::CurrentUser, kKey, reg::kKeyAll);
    ASSERT_TRUE(key);
    key.value.key.SetString("SSLCertificate", "C");
    key.value.key.SetString("ShowStats", "yes");  // not an integer
    key.value.key.SetDword("StartupCheckUpdate", 0);
  }
  ParametersManager m("TORVIN.QZ");
  const Parameters p = m.GetAllParameters();
  // Values are read in order until the damaged one: SSLCertificate keeps "C", while ShowStats and
  // StartupCheckUpdate after it fall back to their defaults.
  EXPECT_EQ(p.SSLCertificate, "C") << "read before the damaged value";
  EXPECT_FALSE(p.ShowStats);
  EXPECT_TRUE(p.StartupCheckUpdate) << "after it: default";
  EXPECT_FALSE(p.IsInstalled);
  EXPECT_EQ(m.Load(), "failed to laod configuration in registry");
}

TEST_F(ParametersTest, KnownLibrariesLoadOnceAndFailuresGiveEmptyLists) {
  // A library that fails to load is left out of the lists without any error.
  ParametersManager none("TORVIN.QZ", KnownLibraries{{{"X", {"X", "does-not-exist", "torvin_", "X"}}}, {{"P", {"P", "nothing", "P"}}}});
  EXPECT_TRUE(none.GetProcessList().empty());
  EXPECT_TRUE(none.GetPluginList().empty());

  const std::string fake = std::string(MIRLOT_FAKES_DIR) + "/complete/mirlot.torvin.qz";
  const std::string plugin = std::string(MIRLOT_FAKES_DIR) + "/plugin/mirlot.torvin.qz";
  ParametersManager m("TORVIN.QZ", KnownLibraries{{{"TORVIN.QZ", {"TORVIN.QZ", fake, "torvin_", "TORVIN.QZ"}},
                                                   {"OTHER", {"OTHER", "does-not-exist", "other_", "OTHER"}}},
                                                  {{"P", {"P", plugin, "P"}}}});
  auto list = m.GetProcessList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->GetName(), "TORVIN.QZ");
  // A second call returns the same object, so each library is loaded once.
  EXPECT_EQ(m.GetProcessList()[0], list[0]) << "cached";
  ASSERT_EQ(m.GetPluginList().size(), 1u);
}

}  // namespace
