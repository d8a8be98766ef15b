// The device manager on the virtual driver and the real processing library.
#include <gtest/gtest.h>

#include <atomic>

#include "commands/connection.h"
#include "tests/devices/rig.h"

namespace mirlot::test {
namespace {

using devices::DriverDeviceManager;

// Virtual cards for the driver. Fields not given take the Card defaults, which for Test 8x8 yield
// the eight input names seen below.
const Card kCards[] = {
    {.name = "Test 8x8"},
    {.name = "Test 16x16", .inputs = 16, .outputs = 16},
    {.name = "Test 4x4", .inputs = 4, .outputs = 4},
    {.name = "Test 512", .buffer = 512},
    {.name = "Test 2048", .buffer = 2048},
    {.name = "Evil/../../x"},
};

class Manager : public ::testing::Test {
 protected:
  void SetUp() override {
    // The static lambda registers the cards once per test process, however many fixture tests run.
    static bool registered = [] {
      for (const Card& c : kCards) RegisterCard(c);
      RegisterCards({});
      return true;
    }();
    (void)registered;
    // Each test starts from erased user settings and a new Stack, so routing, parameters and
    // naming files from an earlier test do not carry over.
    ForgetUserSettings();
    stack_ = std::make_unique<Stack>();
  }
  void TearDown() override { stack_.reset(); }

  DriverDeviceManager& M() { return stack_->manager; }

  // Starts `name` and takes every routing announcement at once (no supervisor here).
  void StartDevice(const std::string& name) {
    ASSERT_EQ(M().Start(name).Text(), "");
    auto routing = M().GetUpdateRouting();
    ASSERT_TRUE(routing);
    // Each announcement is counted and taken at once. Tests compare announced_ with the number of
    // routing changes they made.
    routing->Watch([r = routing.get(), this] {
      ++announced_;
      r->TryTake();
    });
  }

  // Starting with an empty name brings back the device that ran before the Stop; every restart in
  // these tests relies on this.
  void Restart() {
    M().Stop();
    StartDevice("");
  }

  std::unique_ptr<Stack> stack_;
  std::atomic<int> announced_{0};
};

TEST(ChannelNames, JoinedIntoGroupNames) {
  const struct {
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"Solo"}, "Solo"},
      {{"Analog In 1", "Analog In 2"}, "Analog In 1/2"},
      {{"ADAT 1 (L)", "ADAT 2 (R)"}, "ADAT 1 (L)/2 (R)"},
      {{"Left", "Right"}, "Left/Right"},
      {{"Mic 1", "Line 2"}, "Mic 1/Line 2"},
      {{"Out 1", "Out 2", "Out 3"}, "Out 1/2/3"},
      {{"A B", "A BC"}, "A B/BC"},
  };
  // The shared start stays only in the first name and is cut back to its last space. "A B" and "A
  // BC" share "A B", but only "A " is dropped, giving "A B/BC". Names with no shared start stay
  // whole.
  for (const auto& c : cases) EXPECT_EQ(devices::channel_names_join(c.names), c.want);
}

TEST(DeviceParametersJson, PageFormRoundTripsAndRejectsWrongTypes) {
  devices::DeviceParameters p;
  p.DisplayButtons = {{"operate", true}};
  p.WebHTTPPort = 8080;
  p.AutoRun = true;
  const devices::Json j = p;
  // The dump fixes the member order and shows that WebHTTPInterface, WebHTTPEnable and
  // AllowPresetChange default to empty, true and true.
  EXPECT_EQ(j.dump(), R"({"DisplayButtons":[{"ID":"operate","Display":true}],"WebHTTPPort":8080,)"
                      R"("WebHTTPInterface":"","WebHTTPEnable":true,"AllowPresetChange":true,"AutoRun":true})");
  devices::DeviceParameters back;
  ASSERT_TRUE(devices::ParametersFromJSON(j, &back).Ok());
  EXPECT_EQ(back, p);
  // Members absent keep their values; a wrong type changes nothing.
  ASSERT_TRUE(devices::ParametersFromJSON(devices::Json::parse(R"({"WebHTTPEnable":false})"), &back).Ok());
  EXPECT_FALSE(back.WebHTTPEnable);
  EXPECT_EQ(back.WebHTTPPort, 8080u);
  // AutoRun:false comes before the bad port, yet back.AutoRun stays true, so a failed parse
  // applies none of its members.
  EXPECT_EQ(devices::ParametersFromJSON(devices::Json::parse(R"({"AutoRun":false,"WebHTTPPort":"x"})"), &back).Text(),
            "parameters: invalid value for \"WebHTTPPort\"");
  EXPECT_TRUE(back.AutoRun);
  // A JSON array is not an object and is refused.
  EXPECT_FALSE(devices::ParametersFromJSON(devices::Json::array(), &back).Ok());
}

TEST(ChunkChoice, FromDriverSizeAndLibrarySizes) {
  const struct {
    int size;
    std::vector<uint32_t> possible;
    uint32_t want;
  } cases[] = {
      {512, {64, 128, 256, 1024}, 256},  // divider
      {512, {1024, 2048}, 1024},         // multiple
      {512, {100, 300}, 480},            // library default
      {256, {64, 256, 1024}, 256},       // match
  };
  // The library's sizes are tried against the driver size. With 64, 128 and 256 all dividing 512,
  // 256 is taken. With only larger sizes, the multiple 1024 is taken. With neither, the 480 passed
  // as default is used.
  for (const auto& c : cases) {
    auto r = asio::ChooseChunkFrames(c.size, c.possible, 480, "X");
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value, c.want) << c.size;
  }
  // A driver size of 0 is refused, with the device name in the message.
  EXPECT_EQ(asio::ChooseChunkFrames(0, {64}, 480, "X").error.Text(),
            "Failed to load ASIO device \"X\"<br>(Bad driver size in frames)");
}

TEST_F(Manager, NewDeviceGetsInstancesPortsRoutingAndNamingFile) {
  StartDevice("Test 8x8");
  // Eight channels allow four instances, all used, each reading and writing one group of two
  // channels.
  EXPECT_EQ(M().GetMaxInstances(), 4);
  EXPECT_EQ(M().GetUsedInstances(), 4);
  EXPECT_EQ(stack_->main.InstanceCount(), 4u);
  EXPECT_TRUE(M().GetCurrentDevice().isopen);
  EXPECT_EQ(M().GetCurrentDeviceName().value, "Test 8x8");

  reg::Key dev = DeviceKey("Test 8x8");
  EXPECT_EQ(Number(dev, "Instances"), 4u);
  reg::Key inputs = DeviceKey("Test 8x8", "Routing\\In8Out8\\Inputs");
  reg::Key outputs = DeviceKey("Test 8x8", "Routing\\In8Out8\\Outputs");
  for (int i = 1; i <= 4; ++i) {
    const std::string name = Format("INSTANCE#%4.4d", i);
    reg::Key inst = DeviceKey("Test 8x8", name);
    reg::ValueType type{};
    // Ports count up from 50000 by instance number, so INSTANCE#0001 takes 50001, and they are
    // stored as 64-bit values.
    auto port = inst.GetInteger("HttpPort", &type);
    ASSERT_TRUE(port);
    EXPECT_EQ(port.value, 50000u + i);
    EXPECT_EQ(type, reg::ValueType::Qword);
    // Instance i starts on input and output group i - 1.
    EXPECT_EQ(Text(inputs, name), std::to_string(i - 1));
    EXPECT_EQ(Text(outputs, name), std::to_string(i - 1));
  }
  EXPECT_EQ(Text(DeviceKey("Test 8x8", "Routing\\In8Out8"), "Configuration"), "default.json");
  EXPECT_EQ(M().GetIONamingList(), std::vector<std::string>{"default.json"});
  // Every output group is fed by one instance, so none is left available.
  EXPECT_EQ(M().GetDriverIOAvailableOutputsIdx(), std::vector<int>{});

  // The default file: one group of two consecutive channels per instance.
  auto dir = M().NamingDirectory();
  ASSERT_TRUE(dir);
  EXPECT_EQ(fs::path(dir.value), HomePath("config") / "MIRLOT" / "TORVIN.QZ TESK" / "Devices" / "Test 8x8" / "In8Out8");
  const auto file = devices::Json::parse(ReadFile(fs::path(dir.value) / "default.json"));
  ASSERT_EQ(file["Inputs"].size(), 4u);
  ASSERT_EQ(file["Outputs"].size(), 4u);
  const auto names = M().GetDriverInputsName();
  ASSERT_EQ(names.size(), 8u);
  // Group 1, the second, lists channels 2 and 3 and is named by channel_names_join of the two.
  EXPECT_EQ(file["Inputs"][1]["List"], devices::Json({names[2], names[3]}));
  EXPECT_EQ(file["Inputs"][1]["Name"], devices::channel_names_join({names[2], names[3]}));
  EXPECT_EQ(file["Warning"], "Only the Name fields are customizable, any other changes will prevent it from working!");
  EXPECT_EQ(M().GetIOInputsName().size(), 4u);
}

TEST_F(Manager, SixteenChannelsAllowEightInstancesAndUseSix) {
  StartDevice("Test 16x16");
  // Sixteen channels would allow eight instances, yet only six are used.
  EXPECT_EQ(M().GetMaxInstances(), 8);
  EXPECT_EQ(M().GetUsedInstances(), 6);
  EXPECT_EQ(stack_->main.InstanceCount(), 6u);
  // Instances configured but not running have no web server to move.
  EXPECT_EQ(M().UpdatePort(51000, 6).Text(), "Invalid instance index");
  // INSTANCE#0007, the seventh, still holds its port 50007 in the settings.
  EXPECT_EQ(Number(DeviceKey("Test 16x16", "INSTANCE#0007"), "HttpPort"), 50007u);
}

TEST_F(Manager, DamagedValuesAreRepairedWhenRead) {
  StartDevice("Test 8x8");
  M().Stop();
  {
    reg::Key dev = DeviceKey("Test 8x8");
    // Each write damages one value in a different way. They are a zero count, junk in an output
    // list, an out-of-range input group, a missing input value and a deleted instance key.
    dev.SetDword("Instances", 0);
    DeviceKey("Test 8x8", "Routing\\In8Out8\\Outputs").SetString("INSTANCE#0001", "3|x|1");
    DeviceKey("Test 8x8", "Routing\\In8Out8\\Inputs").SetString("INSTANCE#0002", "9");
    DeviceKey("Test 8x8", "Routing\\In8Out8\\Inputs").DeleteValue("INSTANCE#0003");
    DeleteTree(dev, "INSTANCE#0004");
  }
  StartDevice("");
  EXPECT_EQ(M().GetUsedInstances(), 4);
  // The zero count is replaced by 4 and written back.
  EXPECT_EQ(Number(DeviceKey("Test 8x8"), "Instances"), 4u);
  const auto d = M().GetCurrentDevice();
  // The junk entry "x" is dropped and the other groups keep their order.
  EXPECT_EQ(d.Instances[0].OutputsIdx, (std::vector<int>{3, 1}));
  EXPECT_EQ(d.Instances[1].InputIdx, -1);  // out of range
  EXPECT_EQ(d.Instances[2].InputIdx, -1);  // missing, written back empty
  EXPECT_EQ(Text(DeviceKey("Test 8x8", "Routing\\In8Out8\\Inputs"), "INSTANCE#0003"), "");
  // A missing instance key comes back with its place's port.
  EXPECT_EQ(d.Instances[3].HttpPort, 50004u);
  EXPECT_EQ(Number(DeviceKey("Test 8x8", "INSTANCE#0004"), "HttpPort"), 50004u);
  // Group 3 is fed by instances 1 and 4 (the lower one plays); group 1 by instance 1.
  EXPECT_EQ(M().GetDriverIOAvailableOutputsIdx(), (std::vector<int>{0}));

  // Removing a group it does not feed saves the list as it is; adding one sorts it.
  EXPECT_TRUE(M().RemoveOutputFromInst(0, 2).Ok());
  EXPECT_EQ(Text(DeviceKey("Test 8x8", "Routing\\In8Out8\\Outputs"), "INSTANCE#0001"), "3|1");
  EXPECT_TRUE(M().AddOutputFromInst(0, 2).Ok());
  EXPECT_EQ(Text(DeviceKey("Test 8x8", "Routing\\In8Out8\\Outputs"), "INSTANCE#0001"), "1|2|3");
  // Both changes were announced, including the removal that left the list unchanged.
  EXPECT_EQ(announced_.load(), 2);
}

TEST_F(Manager, ParametersStoredReadAndFallBackToDefaults) {
  StartDevice("Test 8x8");
  const devices::DeviceParameters defaults = M().GetParameters();
  // The default web port is 50000, one below the first instance's port.
  EXPECT_EQ(defaults.WebHTTPPort, 50000u);
  ASSERT_EQ(defaults.DisplayButtons.size(), 1u);
  EXPECT_EQ(defaults.DisplayButtons[0].ID, "operate");

  devices::DeviceParameters p = defaults;
  p.WebHTTPPort = 6000;
  p.WebHTTPInterface = "127.0.0.1";
  p.AllowPresetChange = false;
  p.DisplayButtons = {{"operate", false}, {"extra", true}};  // the list keeps its length
  ASSERT_TRUE(M().SetParameters(p).Ok());
  Restart();
  devices::DeviceParameters read = M().GetParameters();
  // The stored values come back after a Stop and restart.
  EXPECT_EQ(read.WebHTTPPort, 6000u);
  EXPECT_EQ(read.WebHTTPInterface, "127.0.0.1");
  EXPECT_FALSE(read.AllowPresetChange);
  ASSERT_EQ(read.DisplayButtons.size(), 1u);
  EXPECT_FALSE(read.DisplayButtons[0].Display);

  // 2 is "on" for AllowPresetChange but only 1 is for WebHTTPEnable.
  DeviceKey("Test 8x8").SetDword("AllowPresetChange", 2);
  DeviceKey("Test 8x8").SetDword("WebHTTPEnable", 2);
  Restart();
  EXPECT_TRUE(M().GetParameters().AllowPresetChange);
  EXPECT_FALSE(M().GetParameters().WebHTTPEnable);

  // A missing value takes its default; the others stay as stored, so a
  // restricted web interface is not reopened by a value a newer version adds.
  DeviceKey("Test 8x8").DeleteValue("Displayoperate");
  DeviceKey("Test 8x8").DeleteValue("AllowPresetChange");
  Restart();
  read = M().GetParameters();
  // A button's Display is stored under "Display" followed by its ID, so deleting Displayoperate
  // resets only that button to shown.
  EXPECT_TRUE(read.DisplayButtons[0].Display);
  EXPECT_TRUE(read.AllowPresetChange);
  EXPECT_EQ(read.WebHTTPPort, 6000u);
  EXPECT_EQ(read.WebHTTPInterface, "127.0.0.1");
  EXPECT_FALSE(read.WebHTTPEnable);

  // AutoRun lives in the autostart entry, not in the device key.
  p = M().GetParameters();
  p.AutoRun = true;
  ASSERT_TRUE(M().SetParameters(p).Ok());
  EXPECT_TRUE(stack_->product.HasAutoRun());
  EXPECT_FALSE(DeviceKey("Test 8x8").GetValue("AutoRun"));
  p.AutoRun = false;
  ASSERT_TRUE(M().SetParameters(p).Ok());
  EXPECT_FALSE(stack_->product.HasAutoRun());
}

TEST_F(Manager, RoutingOperationsCheckAndSave) {
  // Before any device starts there are no instances, so routing calls fail with this text.
  EXPECT_EQ(M().AddInputFromInst(0, 0).Text(), "No instance found");
  EXPECT_EQ(M().RemoveOutputFromInst(0, 0).Text(), "No instance found");
  StartDevice("Test 8x8");
  const struct {
    const char* what;
    std::function<Error()> op;
    std::string error;
  } checks[] = {
      {"add input -1", [&] { return M().AddInputFromInst(-1, 0); }, "Invalid instance index"},
      {"remove input 4", [&] { return M().RemoveInputFromInst(4); }, "Invalid instance index"},
      {"add output 9", [&] { return M().AddOutputFromInst(9, 0); }, "Invalid instance index"},
      {"replace -1", [&] { return M().ReplaceOutputFromInst(-1, 0, 1); }, "Invalid instance index"},
      {"add existing", [&] { return M().AddOutputFromInst(0, 0); }, "Output 0 is already assigned to INSTANCE#0001"},
  };
  for (const auto& c : checks) EXPECT_EQ(c.op().Text(), c.error) << c.what;
  // Rejected operations announce nothing.
  EXPECT_EQ(announced_.load(), 0);

  ASSERT_TRUE(M().AddInputFromInst(1, 7).Ok());  // no such group: none
  EXPECT_EQ(Text(DeviceKey("Test 8x8", "Routing\\In8Out8\\Inputs"), "INSTANCE#0002"), "");
  ASSERT_TRUE(M().AddInputFromInst(1, 0).Ok());  // several instances may read one group
  EXPECT_EQ(Text(DeviceKey("Test 8x8", "Routing\\In8Out8\\Inputs"), "INSTANCE#0002"), "0");

  ASSERT_TRUE(M().ReplaceOutputFromInst(2, 1, 2).Ok());  // [2] gives [2, 2]
  EXPECT_EQ(M().GetCurrentDevice().Instances[2].OutputsIdx, (std::vector<int>{2, 2}));
  EXPECT_EQ(M().GetDriverIOAvailableOutputsIdx(), (std::vector<int>{}));
  // Group 0 may be added to instance 3 although instance 0 also feeds it; the duplicate check
  // above covers only the same instance's list.
  ASSERT_TRUE(M().AddOutputFromInst(3, 0).Ok());
  ASSERT_TRUE(M().RemoveOutputFromInst(3, 3).Ok());
  // Removing group 3 from instance 3 leaves no instance feeding it, so it becomes available.
  EXPECT_EQ(M().GetDriverIOAvailableOutputsIdx(), (std::vector<int>{3}));
  EXPECT_EQ(Text(DeviceKey("Test 8x8", "Routing\\In8Out8\\Outputs"), "INSTANCE#0004"), "0");
  // Five successful changes: two input adds, a replace, an output add and an output remove.
  EXPECT_EQ(announced_.load(), 5);
}

TEST_F(Manager, UsedInstancesAndReload) {
  StartDevice("Test 8x8");
  // 0 and 5 fall outside 1 to 4 for this card, are refused and leave the reset open.
  EXPECT_FALSE(M().SetUsedInstances(0));
  EXPECT_FALSE(M().SetUsedInstances(5));
  EXPECT_FALSE(M().GetReset()->IsClosed());
  EXPECT_TRUE(M().SetUsedInstances(2));  // a driver is loaded: its reset is requested
  EXPECT_TRUE(M().GetReset()->IsClosed());
  EXPECT_EQ(Number(DeviceKey("Test 8x8"), "Instances"), 2u);
  Restart();
  EXPECT_EQ(M().GetUsedInstances(), 2);
  EXPECT_EQ(stack_->main.InstanceCount(), 2u);
  // Only running instances get clients.
  EXPECT_EQ(stack_->main.NewClient(2).error.Text(), "NewClient Invalid instance index");
  EXPECT_EQ(stack_->main.NewClient(-1).error.Text(), "NewClient Invalid instance index");
  EXPECT_EQ(stack_->main.SaveInstance(5).Text(), "Invalid instance index");
}

TEST_F(Manager, ChunkFollowsTheDriverBuffer) {
  const struct {
    const char* device;
    unsigned want;
  } cases[] = {{"Test 512", 512}, {"Test 2048", 1024}, {"Test 8x8", 256}};
  // Each case needs erased settings and a new Stack, because SetUp made only one.
  for (const auto& c : cases) {
    ForgetUserSettings();
    stack_ = std::make_unique<Stack>();
    StartDevice(c.device);
    auto running = stack_->main.Instances();
    ASSERT_FALSE(running.empty()) << c.device;
    // Test 512 keeps 512 frames, Test 2048 gets 1024, and Test 8x8 gets 256.
    EXPECT_EQ(running[0].instance->GetChunkFrames(), c.want) << c.device;
  }
}

TEST_F(Manager, UnknownOrUnsafeDevices) {
  // Not installed: no device, no error.
  EXPECT_TRUE(M().Start("No Such Card").Ok());
  EXPECT_FALSE(M().GetCurrentDevice().isopen);
  // A driver name that would leave the naming folder is refused, and the driver closed.
  stack_ = std::make_unique<Stack>();
  Error e = M().Start("Evil/../../x");
  EXPECT_EQ(e.Text(), "Device name \"Evil/../../x\" can not be used as a folder name");
  EXPECT_FALSE(fs::exists(HomePath("config") / "MIRLOT" / "x"));
  M().Stop();
  EXPECT_FALSE(M().GetCurrentDevice().isopen);
  // Without a window handle nothing loads.
  stack_->manager.SetWebView(nullptr);
  // Start fails with "webview invalid" even for an installed card.
  EXPECT_EQ(M().Start("Test 8x8").Text(), "webview invalid");
}

TEST_F(Manager, NamingFilesChosenAndFallingBack) {
  StartDevice("Test 8x8");
  const fs::path dir = M().NamingDirectory().value;
  EXPECT_EQ(M().LoadIONaming("custom.json").Text(), "Cannot not found I/O naming \"custom.json\" file.");
  {
    std::ofstream f(dir / "custom.json");
    // The file uses lower-case keys and one unknown channel name; its only group lists "nope" and
    // the second driver input.
    f << R"({"inputs":[{"name":"Desk","list":["nope",")" << M().GetDriverInputsName()[1] << R"("]}]})";
  }
  Restart();  // the file is found at a load
  // The list now holds both files, custom.json first.
  EXPECT_EQ(M().GetIONamingList(), (std::vector<std::string>{"custom.json", "default.json"}));
  ASSERT_TRUE(M().LoadIONaming("custom.json").Ok());
  // Choosing a file requests a reset, and the choice takes effect at the next start.
  EXPECT_TRUE(M().GetReset()->IsClosed());
  Restart();
  EXPECT_EQ(M().GetCurrentIONaming(), "custom.json");
  EXPECT_EQ(M().GetIOInputsName(), std::vector<std::string>{"Desk"});  // keys without regard to case
  EXPECT_EQ(M().GetIOOutputsName().size(), 4u);                        // no "Outputs": the defaults stay
  // Instance 1 reads the only group; the others read none.
  EXPECT_EQ(M().GetCurrentDevice().Instances[0].InputIdx, 0);
  EXPECT_EQ(M().GetCurrentDevice().Instances[1].InputIdx, -1);

  fs::remove(dir / "custom.json");
  Restart();
  // With its file gone, the device falls back to default.json.
  EXPECT_EQ(M().GetCurrentIONaming(), "default.json");
  EXPECT_EQ(M().GetIOInputsName().size(), 4u);

  // The folder is shown only while it exists.
  EXPECT_TRUE(M().OpenIONamingDirectory().Ok());
  M().Stop();
  fs::remove_all(dir);
  EXPECT_TRUE(M().OpenIONamingDirectory().Text().starts_with("Failed to open directory"));
  StartDevice("");

  // An unreadable default file is written again.
  { std::ofstream(dir / "default.json") << "{not json"; }
  // Configuration points at default.json, so the damaged file is the one read at the restart.
  DeviceKey("Test 8x8", "Routing\\In8Out8").SetString("Configuration", "default.json");
  Restart();
  // The rewritten file again has the four default input groups.
  EXPECT_EQ(devices::Json::parse(ReadFile(dir / "default.json"))["Inputs"].size(), 4u);
}

TEST_F(Manager, PageCommands) {
  StartDevice("Test 8x8");
  auto conn = std::make_shared<commands::ProcessCommandsClient>();
  stack_->main.RegisterConnection(conn);
  // AnalyzeJSON answers a page command through its handled, error and answer members; run binds it
  // to this connection.
  auto run = [&](std::string_view cmd, std::string_view data) { return M().AnalyzeJSON(*conn, cmd, data); };

  // GetAllDevices is not among the commands this manager handles.
  EXPECT_FALSE(run("GetAllDevices", "").handled);
  EXPECT_EQ(run("NewClient", R"({"Idx":9})").error.Text(), "NewClient Invalid instance index");
  EXPECT_EQ(run("NewClient", "{").error.Text(), "NewClient: invalid data");
  // Lower-case idx and cmd with an empty command are rejected as invalid data.
  EXPECT_EQ(run("SendCommand", R"({"idx":1,"cmd":""})").error.Text(), "SendCommand: invalid data");
  // Before NewClient there is no client at index 1.
  EXPECT_EQ(run("SendCommand", R"({"Idx":1,"Cmd":"{\"get\":null}"})").error.Text(),
            "SendCommand: Invalid instance index");
  // The upper-case IDX key is accepted.
  ASSERT_TRUE(run("NewClient", R"({"IDX":1})").error.Ok());

  const struct {
    std::string cmd;
    bool allowed;
  } sends[] = {
      {R"({"get":{"settings":{"general":{"operate":null}}}})", true},
      {R"({"_info":null})", true},
      {R"({"set":{"settings":{"general":{"operate":false}}}})", true},  // the shown button
      {R"({"set":{"settings":{"input":{"gain":3}}}})", false},
      {R"({"set":{"processorname":"x"}})", false},
      {R"({"delete":"Preset"})", false},
      {R"({"_auth":{"init":{"setup_account":null,"setup_is_admin":true}}})", false},
      {R"({"get":null,"set":{}})", false},
      {R"(not json)", false},
  };
  for (const auto& s : sends) {
    // Each command travels as a JSON string inside the Cmd member.
    const auto r = run("SendCommand", devices::Json{{"Idx", 1}, {"Cmd", s.cmd}}.dump());
    EXPECT_TRUE(r.handled);
    // Only reads, _info and setting the shown operate button pass. Setting anything else,
    // renaming, deleting, account setup, two verbs at once and non-JSON text are refused.
    EXPECT_EQ(r.error.Ok(), s.allowed) << s.cmd << " " << r.error.Text();
    if (!s.allowed) {
      EXPECT_TRUE(r.error.Text().starts_with("SendCommand: refused")) << r.error.Text();
    }
  }
  // "load" only while the device allows preset changes.
  devices::DeviceParameters p = M().GetParameters();
  p.AllowPresetChange = false;
  M().SetParameters(p);
  EXPECT_TRUE(run("SendCommand", R"({"Idx":1,"Cmd":"{\"load\":\"x\"}"})").error.Text().starts_with("SendCommand: refused"));
  // Hiding the button closes its variable too.
  p.DisplayButtons[0].Display = false;
  M().SetParameters(p);
  // sends[2] sets the operate button, which is now hidden.
  EXPECT_FALSE(run("SendCommand", devices::Json{{"Idx", 1}, {"Cmd", sends[2].cmd}}.dump()).error.Ok());
  // Renaming through the page is refused; without a Name member the error is invalid data instead.
  EXPECT_FALSE(run("SetProcessorName", R"({"Idx":1,"Name":"Studio"})").error.Ok());
  EXPECT_EQ(run("SetProcessorName", R"({"Idx":1})").error.Text(), "SetProcessorName: invalid data");

  const auto params = run("GetDeviceParameters", "");
  EXPECT_EQ(params.answer["AllowPresetChange"], false);
  const auto device = run("GetCurrentDevice", "ignored");
  EXPECT_EQ(device.answer["Name"], "Test 8x8");
  EXPECT_EQ(device.answer["MaxInstances"], 4);
  EXPECT_EQ(device.answer["Instances"].size(), 4u);
  // The third instance's port is 50003.
  EXPECT_EQ(device.answer["Instances"][2]["HttpPort"], 50003);
  std::vector<std::string> keys;
  for (auto it = device.answer.begin(); it != device.answer.end(); ++it) keys.push_back(it.key());
  // The answer keeps its members in this fixed order, not sorted by name.
  EXPECT_EQ(keys, (std::vector<std::string>{"Name", "Param", "MaxInstances", "UsedInstances", "Inputs", "Outputs",
                                            "AvailableOutputs", "Instances"}));

  // A stop closes the page's clients; the connection stays registered.
  auto client = conn->GetClient(1);
  ASSERT_TRUE(client);
  M().Stop();
  // The client taken before the Stop is still a valid object, but its calls fail.
  EXPECT_EQ(client.value->SendCommand("{\"get\":null}").error.Text(), "failed");
  EXPECT_FALSE(conn->GetClient(1));
  StartDevice("");
  ASSERT_TRUE(run("NewClient", R"({"Idx":0})").error.Ok());
  EXPECT_TRUE(run("CloseClient", R"({"Idx":0})").error.Ok());
  M().Stop();
  // The connection is unregistered only here; a Stop alone leaves it registered.
  stack_->main.UnregisterConnection(conn.get());
}

TEST_F(Manager, AdministratorSetUpReachesEveryInstance) {
  M().SetAdminPasswordSource([] { return std::string("s3cret"); });
  StartDevice("Test 4x4");
  // Test 4x4 gives two instances; SetupAdmin must succeed both for an empty account name and for a
  // named one.
  ASSERT_EQ(stack_->main.InstanceCount(), 2u);
  EXPECT_TRUE(stack_->main.SetupAdmin("").Ok());
  EXPECT_TRUE(stack_->main.SetupAdmin("other").Ok());
}

}  // namespace
}  // namespace mirlot::test
