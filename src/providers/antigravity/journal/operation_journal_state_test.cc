/*
 * Checks how a journal folds into callback state, how the validator treats repeated facts, and how
 * the loader and writer refuse a bad journal. The fold and validation tests build journals in
 * memory from shared named steps, so a case is an order of facts plus the exact error text it must
 * give, empty for a valid journal. The writer tests go through a real file in a temporary folder
 * and compare its bytes before and after a refusal.
 */
#include "providers/antigravity/journal/operation_journal_state.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tamrel {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

using Step = std::pair<std::string, std::map<std::string, std::string>>;

// Numbers the facts by position, so three steps get sequences 1, 2 and 3 and a case never writes
// them out. A step keeps its fields in a std::map, so within one fact the names are unique and run
// in name order.
OperationJournal journal_of(const std::vector<Step>& steps) {
  OperationJournal journal;
  for (const auto& [fact, fields] : steps) {
    // The size is read before the push, which is what makes the first sequence 1 and not 0.
    journal.facts.push_back(OperationFact{journal.facts.size() + 1, fact, fields});
  }
  return journal;
}

// A complete claim: the source context ends in the same id as operation_id. Cases break one rule
// at a time by changing a copy of this map.
const std::map<std::string, std::string> kClaim = {
    {"dispatch_token", "tok"}, {"operation_id", "op"}, {"conversation_id", "conv"},
    {"mcp_request_id", "7"},   {"to", "agent"},        {"source_context", "tamrel-operation:op"}};

// Both maps are taken by value, so the shared constants stay as they are. A change overwrites a
// field or adds one but cannot remove one: with(kClaim, {{"to", "  "}}) still has six fields, one
// of them blank.
std::map<std::string, std::string> with(std::map<std::string, std::string> base,
                                        std::map<std::string, std::string> changes) {
  for (auto& [k, v] : changes) base[k] = v;
  return base;
}

// A binding repeats the whole claim and adds the message id, which lets the fold compare the two.
// It must stay below kClaim, because objects in one file are initialised in the order they are
// defined.
const std::map<std::string, std::string> kBinding = with(kClaim, {{"callback_message_id", "msg"}});
// The pair that names one dispatch; the handoff and both terminal steps carry it.
const std::map<std::string, std::string> kBound = {{"dispatch_token", "tok"},
                                                   {"callback_message_id", "msg"}};

// These steps copy the maps above at start-up, so they too must come after them.
const Step claim{"response_callback_received", kClaim};
const Step bind{"response_callback_dispatch_bound", kBinding};
const Step handoff{"response_delivery_handoff_started", kBound};
const Step received{"response_received", kBound};
const Step failed{"response_failed", kBound};
const Step reject{"response_callback_rejected", {{"dispatch_token", "tok"}}};
// With no dispatch token this rejection withdraws nothing; the table expects it to pass with no
// claim open and also between a claim and its binding.
const Step reject_untokened{"response_callback_rejected", {{"reason", "x"}}};

// Runs one table of fact orders through the fold. Valid orders come first; the rest each end in
// the fact that breaks a rule.
TEST(OperationJournalFold, FollowsTheCallbackProtocol) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string error;
  };
  const Case cases[] = {
      {"full path", {claim, bind, handoff, received}, ""},
      {"terminal without handoff", {claim, bind, failed}, ""},
      {"handoff after terminal", {claim, bind, received, handoff}, ""},
      {"reclaim after rejection", {claim, reject, claim}, ""},
      {"untokened rejection is inert", {reject_untokened, claim, reject_untokened, bind}, ""},
      {"plain terminal", {{"progress", {}}, {"response_received", {{"why", "x"}}}}, ""},
      {"opaque facts", {{"anything", {{"dispatch_token", "z"}}}, claim}, ""},
      {"second claim",
       {claim, claim},
       "operation facts journal contains conflicting callback claims"},
      {"claim after terminal",
       {claim, bind, received, claim},
       "operation facts journal contains conflicting callback claims"},
      {"claim while bound",
       {claim, bind, claim},
       "operation facts journal contains conflicting callback claims"},
      {"incomplete claim",
       {{"response_callback_received", with(kClaim, {{"to", "  "}})}},
       "operation facts journal contains an incomplete callback claim"},
      {"rejection without claim",
       {reject},
       "operation facts journal contains a conflicting callback rejection"},
      {"rejection of other token",
       {claim, {"response_callback_rejected", {{"dispatch_token", "other"}}}},
       "operation facts journal contains a conflicting callback rejection"},
      {"rejection after binding",
       {claim, bind, reject},
       "operation facts journal contains a conflicting callback rejection"},
      {"binding without claim",
       {bind},
       "operation facts journal contains a conflicting callback dispatch binding"},
      {"second binding",
       {claim, bind, bind},
       "operation facts journal contains a conflicting callback dispatch binding"},
      {"binding with other to",
       {claim, {"response_callback_dispatch_bound", with(kBinding, {{"to", "someone"}})}},
       "operation facts journal callback binding does not match its claim"},
      {"binding with other context",
       {claim, {"response_callback_dispatch_bound", with(kBinding, {{"source_context", "x"}})}},
       "operation facts journal callback binding does not match its claim"},
      {"binding without message id",
       {claim, {"response_callback_dispatch_bound", kClaim}},
       "operation facts journal callback binding does not match its claim"},
      {"handoff before binding",
       {claim, handoff},
       "operation facts journal contains a conflicting callback handoff"},
      {"second handoff",
       {claim, bind, handoff, handoff},
       "operation facts journal contains a conflicting callback handoff"},
      {"handoff of other message",
       {claim,
        bind,
        {"response_delivery_handoff_started", with(kBound, {{"callback_message_id", "m2"}})}},
       "operation facts journal contains a conflicting callback handoff"},
      {"two identical terminals",
       {claim, bind, received, received},
       "operation facts journal contains conflicting terminal response facts"},
      {"terminal during claim",
       {claim, received},
       "operation facts journal terminal response conflicts with an active callback claim"},
      {"tokened terminal without callback",
       {received},
       "operation facts journal terminal response has no callback binding"},
      {"terminal of other binding",
       {claim, bind, {"response_received", with(kBound, {{"dispatch_token", "t2"}})}},
       "operation facts journal terminal response has a conflicting callback binding"},
  };
  for (const Case& c : cases) {
    const OperationJournalState state = fold_operation_journal(journal_of(c.steps));
    EXPECT_EQ(state.error, c.error) << c.name;
    // A broken journal must not leak the part that folded well. In "second binding" the claim and
    // first binding were fine before the third fact failed, yet neither may remain in the state.
    if (!c.error.empty()) {
      EXPECT_FALSE(state.claim || state.binding || state.handoff_started || state.terminal)
          << c.name;
    }
  }
}

// Looks at the values inside the state, which the table above leaves unchecked for valid journals.
TEST(OperationJournalFold, StateHoldsTheLatestClaimAndTerminal) {
  // The padded " 8 " must come out as "8", which shows that the fold trims what it stores.
  auto second = with(kClaim, {{"dispatch_token", "tok2"}, {"mcp_request_id", " 8 "}});
  // The rejection of "tok" clears the first claim, so the second is accepted and its values
  // replace the old ones.
  OperationJournalState state =
      fold_operation_journal(journal_of({claim, reject, {"response_callback_received", second}}));
  ASSERT_TRUE(state.claim);
  EXPECT_EQ(state.claim->dispatch_token, "tok2");
  EXPECT_EQ(state.claim->mcp_request_id, "8");
  EXPECT_FALSE(state.binding);

  // A terminal fact does not clear the binding, and it does not imply a handoff: handoff_started
  // stays false because no such fact was written.
  state = fold_operation_journal(journal_of({claim, bind, failed}));
  ASSERT_TRUE(state.terminal && state.binding);
  EXPECT_EQ(state.terminal->fact, "response_failed");
  EXPECT_EQ(state.binding->callback_message_id, "msg");
  EXPECT_FALSE(state.handoff_started);
}

// Covers facts that may be repeated only when they are identical.
TEST(OperationJournalValidation, CreateFactsMustNotConflict) {
  std::string error;
  const Step id1{"conversation_identified", {{"conversation_id", "a"}}};
  // The same conversation id recorded twice is a harmless repeat.
  EXPECT_TRUE(validate_operation_journal(journal_of({id1, id1}), &error)) << error;
  // This journal breaks two rules: a second claim at fact 2 and a different conversation id at
  // fact 4. The expected error names the later one, so the check for conflicting facts takes
  // precedence over the callback rules.
  EXPECT_FALSE(validate_operation_journal(
      journal_of({claim, claim, id1, {"conversation_identified", {{"conversation_id", "b"}}}}),
      &error));
  EXPECT_EQ(error, "operation facts journal contains conflicting conversation_identified facts");
  // A field with an empty value is not the same as no field, so these two facts differ.
  EXPECT_FALSE(validate_operation_journal(
      journal_of({{"request_persisted", {}}, {"request_persisted", {{"x", ""}}}}), &error));
  EXPECT_EQ(error, "operation facts journal contains conflicting request_persisted facts");
}

// Follows one file through accepted and refused appends.
TEST(OperationJournalWriter, AppendsOnlyFactsThatKeepTheJournalValid) {
  TempDir dir;
  const auto facts = dir / "facts.jsonl";
  OperationJournal journal;
  std::string error;
  // Nothing has written this file yet, so a first load must succeed and leave a journal that can
  // be appended to.
  ASSERT_TRUE(load_operation_journal(facts, journal, &error)) << error;
  // Leaves a claim open, which the terminal fact further down will collide with.
  ASSERT_TRUE(append_operation_fact_line(facts, journal, "response_callback_received",
                                         {{"dispatch_token", "tok"},
                                          {"operation_id", "op"},
                                          {"conversation_id", "conv"},
                                          {"mcp_request_id", "7"},
                                          {"to", "agent"},
                                          {"source_context", "tamrel-operation:op"}},
                                         &error))
      << error;
  ASSERT_TRUE(
      append_operation_fact_line(facts, journal, "progress", {{"b", "1"}, {"a", "2"}}, &error));
  EXPECT_EQ(journal.facts.back().sequence, 2u);
  const std::string before = read_file(facts);
  // The fields keep the caller's order, "b" before "a", and the record ends in a newline.
  EXPECT_NE(before.find("{\"sequence\":2,\"fact\":\"progress\",\"b\":\"1\",\"a\":\"2\"}\n"),
            std::string::npos);

  // Even a terminal without any token is refused while a claim is open.
  EXPECT_FALSE(append_operation_fact_line(facts, journal, "response_received", {}, &error));
  EXPECT_EQ(error,
            "operation facts journal terminal response conflicts with an active callback claim");
  // A field called "fact" would clash with the record's own key, so it is refused whatever its
  // value.
  EXPECT_FALSE(append_operation_fact_line(facts, journal, "x", {{"fact", "y"}}, &error));
  EXPECT_EQ(error, "operation fact fields may not replace sequence or fact");
  // Neither refusal may change the file or the journal in memory; if the two drifted apart, the
  // next sequence would be wrong.
  EXPECT_EQ(read_file(facts), before);
  EXPECT_EQ(journal.facts.size(), 2u);

  // Reading the file afresh shows that the two written records form a valid journal by themselves.
  OperationJournal reloaded;
  ASSERT_TRUE(load_operation_journal(facts, reloaded, &error)) << error;
  EXPECT_EQ(reloaded.facts.size(), 2u);
}

// Tells the two kinds of load failure apart by their message.
TEST(OperationJournalWriter, LoadPrefixesReaderErrorsOnly) {
  TempDir dir;
  OperationJournal journal;
  std::string error;
  // The JSON is whole, but without its closing newline the record counts as incomplete. This is a
  // reader error, so the prefix is expected.
  write_file(dir / "facts.jsonl", "{\"sequence\":1,\"fact\":\"a\"}");
  EXPECT_FALSE(load_operation_journal(dir / "facts.jsonl", journal, &error));
  EXPECT_EQ(
      error,
      "invalid operation facts journal: operation facts journal ends with an incomplete record");
  // Here the line reads well and only the order of facts is wrong, a rejection with no claim, so
  // the message comes through without the prefix.
  write_file(dir / "facts.jsonl",
             "{\"sequence\":1,\"fact\":\"response_callback_rejected\",\"dispatch_token\":\"t\"}\n");
  EXPECT_FALSE(load_operation_journal(dir / "facts.jsonl", journal, &error));
  EXPECT_EQ(error, "operation facts journal contains a conflicting callback rejection");
}

}  // namespace
}  // namespace tamrel
