/*
 * Checks how ProcessCommandsClient keeps command clients in slots addressed by instance index.
 * Adding at an index grows the list with empty slots. Reading an empty or out-of-range slot fails.
 * Closing, replacing, resizing or closing everything shuts the client that leaves a slot. Counted
 * is a client whose only behaviour is counting its Close calls and recording, on its first close,
 * its id in a shared vector, so the order of closes across several clients can be compared.
 */
#include "commands/connection.h"

#include <gtest/gtest.h>

namespace {

using namespace mirlot::commands;
using mirlot::Error;
using mirlot::Result;

// Counts its closes; answers "failed" once closed, like a real client.
class Counted final : public CommandClient {
 public:
  // Both arguments are optional; with no order vector nothing is recorded and only closes counts.
  explicit Counted(std::vector<int>* order = nullptr, int id = 0) : order_(order), id_(id) {}
  int closes = 0;
  // A second Close still counts but records nothing, so order holds each client's id once, in
  // first-close order.
  void Close() override {
    if (order_ && closes == 0) order_->push_back(id_);
    ++closes;
  }
  // Every command below returns a default-constructed success value and touches no state, so only
  // Close matters to these tests.
  Error Change(Json*) override { return {}; }
  Error DeletePreset(const std::string&) override { return {}; }
  Result<std::string> ExportFactoryPreset(const std::string&) override { return std::string(); }
  Result<std::string> ExportPreset(const std::string&) override { return std::string(); }
  Error Get(Json*) override { return {}; }
  Result<std::vector<FactoryDescr>> GetFactoryList() override { return std::vector<FactoryDescr>{}; }
  Result<Info> GetInfo() override { return Info{}; }
  Result<PresetDescr> GetOnAirPresetInfo() override { return PresetDescr{}; }
  Result<std::vector<PresetDescr>> GetPresetList() override { return std::vector<PresetDescr>{}; }
  Result<std::string> GetProcessorName() override { return std::string(); }
  Result<Status> GetStatus() override { return Status{}; }
  Error ImportPreset(const std::string&, std::string_view) override { return {}; }
  Error LoadPreset(const std::string&) override { return {}; }
  Result<bool> ProcessJSON(const Json&, Json*) override { return false; }
  Channel::Answer ProcessJSONString(const std::string&) override { return {}; }
  Result<Channel::Answer> SendCommand(const std::string&) override { return Channel::Answer{}; }
  Result<bool> Set(const Json&) override { return false; }
  Error SetProcessorName(const std::string&) override { return {}; }
  Error SetupAdmin(const std::optional<SetupAccount>&, bool) override { return {}; }
  Error SetupUnloggedAccess(const mirlot::perm::Access&) override { return {}; }

 private:
  std::vector<int>* order_;
  int id_;
};

TEST(ProcessCommandsClientTest, SlotsByInstanceIndex) {
  ProcessCommandsClient conn;
  auto c = std::make_shared<Counted>();
  // Index 5 on an empty list grows it to six slots; slots 0 to 4 stay empty and read as invalid.
  conn.AddClient(5, c);
  EXPECT_EQ(conn.GetClientCount(), 6u);
  EXPECT_EQ(conn.GetClient(5).value, c);
  EXPECT_EQ(conn.GetClient(2).error, "GetClient invalid index");
  EXPECT_EQ(conn.GetClient(6).error, "GetClient invalid index");
  // Closing a filled slot both calls Close once and empties the slot, so the later read at index 5
  // fails.
  ASSERT_FALSE(conn.CloseClient(5));
  EXPECT_EQ(c->closes, 1);
  EXPECT_EQ(conn.GetClient(5).error, "GetClient invalid index");
  EXPECT_EQ(conn.GetClientCount(), 6u) << "the list keeps its length";
}

TEST(ProcessCommandsClientTest, CloseClientIndexRules) {
  ProcessCommandsClient conn;
  EXPECT_FALSE(conn.CloseClient(3)) << "an empty list succeeds";
  conn.AddClient(1, std::make_shared<Counted>());
  // After AddClient(1) the list holds slots 0 and 1, so index 3 lies past its end; the message
  // names the index and ends in a newline.
  EXPECT_EQ(conn.CloseClient(3), "CloseClient invalid index 3\n");
  EXPECT_FALSE(conn.CloseClient(0)) << "an empty slot inside the list";
}

TEST(ProcessCommandsClientTest, ReplacedAndDroppedClientsAreClosed) {
  ProcessCommandsClient conn;
  auto first = std::make_shared<Counted>();
  auto second = std::make_shared<Counted>();
  conn.AddClient(0, first);
  conn.AddClient(0, first);
  EXPECT_EQ(first->closes, 0) << "the same client again is kept open";
  conn.AddClient(0, second);
  EXPECT_EQ(first->closes, 1);
  // Growing from one slot to three still closes the client in slot 0 and leaves all three slots
  // empty.
  conn.SetClientCount(3);
  EXPECT_EQ(second->closes, 1);
  EXPECT_EQ(conn.GetClientCount(), 3u);
  EXPECT_EQ(conn.GetClient(0).error, "GetClient invalid index");
}

TEST(ProcessCommandsClientTest, CloseAllClosesInIndexOrderAndEmpties) {
  ProcessCommandsClient conn;
  std::vector<int> order;
  std::vector<std::shared_ptr<Counted>> clients;
  // Clients are added in the order 2, 0, 3, so the expected 0, 2, 3 shows that CloseAllClient
  // walks by index rather than by insertion.
  for (int i : {2, 0, 3}) {
    clients.push_back(std::make_shared<Counted>(&order, i));
    conn.AddClient(i, clients.back());
  }
  conn.CloseAllClient();
  EXPECT_EQ(order, (std::vector<int>{0, 2, 3}));
  EXPECT_EQ(conn.GetClientCount(), 0u);
  // A page thread that still holds a client keeps a valid, closed object.
  EXPECT_EQ(clients[0]->closes, 1);
}

}  // namespace
