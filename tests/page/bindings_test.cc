/*
 * Pins the two tables of page bindings by order and name, and checks through FindBinding that a
 * lookup by name reaches both, giving the parameter types and result kinds expected here.
 */
#include "page/bindings.h"

#include <iterator>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(BindingsTest, FifteenInRegistrationOrder) {
  const char* names[] = {"goBdLogin",  "goBdLogout",     "goBdWho",      "goBdChangeDirectory",
                         "goHvLogin",  "goHvWho",        "goHvLogout",   "goHvFileList",
                         "goTransfer", "goLinkTransfer", "goListTasks",  "goDeleteTask",
                         "goListTransferFileLog", "goPluginRun", "goPluginLogs"};
  // Stops here on a mismatch, because the loop below indexes names by the table's size and would
  // read past the array if the table were longer.
  ASSERT_EQ(kPageBindings.size(), std::size(names));
  for (size_t i = 0; i < kPageBindings.size(); ++i) EXPECT_EQ(kPageBindings[i].name, names[i]);
  const auto* tlog = FindBinding("goListTransferFileLog");
  ASSERT_NE(tlog, nullptr);
  ASSERT_EQ(tlog->params().size(), 4u);
  EXPECT_EQ(tlog->params()[0], ParamType::kInt64);
  EXPECT_EQ(FindBinding("goBdLogout")->result, ResultKind::kEnvelopeOrError);
  EXPECT_EQ(FindBinding("goPluginLogs")->result, ResultKind::kTextArray);
  EXPECT_EQ(FindBinding("goTransfer")->params()[0], ParamType::kTextArray);
  EXPECT_EQ(FindBinding("nope"), nullptr);
}

TEST(BindingsTest, OurOwnBesideTheFifteen) {
  const char* names[] = {"goListProofs", "goExportProof", "goRecheckTask"};
  ASSERT_EQ(kOwnPageBindings.size(), std::size(names));
  for (size_t i = 0; i < kOwnPageBindings.size(); ++i) {
    EXPECT_EQ(kOwnPageBindings[i].name, names[i]);
    // Addresses are compared, so the lookup must hand out the table's own entry and not one of
    // that name from elsewhere.
    EXPECT_EQ(FindBinding(names[i]), &kOwnPageBindings[i]);
    EXPECT_EQ(kOwnPageBindings[i].result, ResultKind::kEnvelope);
    EXPECT_EQ(kOwnPageBindings[i].params()[0], ParamType::kInt64) << "a task id";
  }
  EXPECT_EQ(FindBinding("goListProofs")->params().size(), 4u);
}

}  // namespace
}  // namespace velmora
