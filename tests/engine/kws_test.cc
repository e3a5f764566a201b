// The keyword choreographer with scripted actors (dispatch rules, the lock
// released around a waiting end, a release while an actor runs), the
// keyword record's copy and reset, and the actors that decide without the
// cloud (local judgements, dynamic action words, prefixes in recognition
// mode, parallel keywords, the debug file).
#include <gtest/gtest.h>

#include <dirent.h>

#include <future>
#include <sstream>

#include "engine/kws_actors.h"
#include "engine/kws_choreographer.h"
#include "kws_support.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;

// ---- scripted actors ----------------------------------------------------------------------------

class CallLog {
 public:
  // Calls are joined by single blanks, so a whole run compares as one string such as "A:start
  // A:check A:end". The lock is needed because the waiting-end tests log from an async thread and
  // from the test thread.
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_ += (calls_.empty() ? "" : " ") + call;
  }
  // Returns a copy made under the lock, so the caller's comparison does not race with a later Add.
  std::string Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::string calls_;
};

// Answers `consume` to every event and logs "<name>:<event>"; with
// `block_end` its OnKwsEnd waits until its check result or Unblock.
class ScriptedActor : public IKwsActor {
 public:
  // The log is borrowed and must be alive for every call that reaches the actor. consume is fixed
  // for the actor's life, so an actor gives the same answer to each event.
  ScriptedActor(int32_t type, std::string name, bool consume, CallLog* log, bool block_end = false)
      : type_(type), name_(std::move(name)), consume_(consume), log_(log), block_end_(block_end) {}

  bool OnKwsStart(KwsEventInfo&, KwsInfo&) override { return Call("start"); }
  bool OnKwsData(const uint8_t*, int32_t) override { return Call("data"); }
  // With block_end the "end" entry is written after the wait, which lets a test tell from the log
  // whether the check came before the end finished. The wait has a limit, so a choreographer that
  // kept its lock here would give a failed test and not a hang.
  bool OnKwsEnd() override {
    if (block_end_) {
      // Set before the wait begins, so a test that sees the latch knows the walk is already inside
      // this actor. An Unblock that slips in before the wait is not lost either, because the
      // predicate looks at the flag first.
      in_end_.Set();
      std::unique_lock<std::mutex> lock(mutex_);
      released_ = cv_.wait_for(lock, 10s, [this] { return unblocked_; });
    }
    return Call("end");
  }
  bool OnKwsTrusted(KwsEventInfo&, KwsInfo&) override { return Call("trusted"); }
  bool OnSessionStarted(std::string&) override { return Call("session"); }
  bool OnKwsCheckResult(bool) override {
    // Logged before the blocked end is let go, so the log keeps the order.
    const bool consumed = Call("check");
    Unblock();
    return consumed;
  }
  bool OnKwsCheckInterrupt(std::string&) override { return Call("interrupt"); }
  bool OnCancel() override { return Call("cancel"); }
  int32_t GetType() override { return type_; }
  const char* GetName() override { return name_.c_str(); }
  void SetOwner(KwsChoreographerIf*) override {}

  // The flag is never cleared, so one Unblock also lets later ends through without waiting.
  void Unblock() {
    std::lock_guard<std::mutex> lock(mutex_);
    unblocked_ = true;
    cv_.notify_all();
  }
  // Public so that a test can hold back its check result or release until the other thread has
  // entered OnKwsEnd.
  test::Latch in_end_;
  bool released_ = false;  // the blocked end was released in time

 private:
  // The common path of the callbacks: logs "<name>:<event>" and answers the fixed consume value.
  bool Call(const char* event) {
    log_->Add(name_ + ":" + event);
    return consume_;
  }
  const int32_t type_;
  const std::string name_;
  const bool consume_;
  // Shared by the actors of a test, which is what makes the order between different actors visible
  // in one string.
  CallLog* const log_;
  const bool block_end_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool unblocked_ = false;
};

// A choreographer whose table a test may fill as a broken set-up leaves it.
class OpenChoreographer : public KwsChoreographer {
 public:
  // Writes to the table directly because AddActor refuses a null actor. The table is touched under
  // the choreographer's own mutex, as its normal code may use it from other threads.
  void PlaceNull(int32_t type) {
    orv::MutexLock lock(mutex());
    table()[type].push_back(nullptr);
  }
  size_t Types() {
    orv::MutexLock lock(mutex());
    return table().size();
  }
};

// A null name selects PlaceNull in the test, and consume is then ignored.
struct ActorSpec {
  int32_t type;
  const char* name;  // null: a null entry in the table
  bool consume;
};

// One row of the dispatch rules. script and results line up token by token: "start0 cancel data"
// with "1 1 0" means the start and the cancel were answered true and the data was refused. calls
// holds what the actors saw, which can be more or fewer entries than there are operations.
struct DispatchCase {
  const char* name;
  std::vector<ActorSpec> actors;
  const char* script;   // start<T>, trusted<T>, data, end, check, interrupt, cancel, reset, session
  const char* results;  // one per operation: 1, 0, or - for reset
  const char* calls;
  std::vector<const char*> logs;
};

// Runs the blank-separated operations in order on the calling thread and returns one answer for
// each. A token that matches no branch leaves "-", the same as a reset, so a misspelt operation
// shows up as a mismatch in the results.
std::string RunScript(KwsChoreographer& choreographer, const std::string& script) {
  std::istringstream ops(script);
  std::string op;
  std::string results;
  const uint8_t audio[4] = {1, 2, 3, 4};
  while (ops >> op) {
    std::string result = "-";
    auto answer = [&](bool b) { result = b ? "1" : "0"; };
    if (op.rfind("start", 0) == 0 || op.rfind("trusted", 0) == 0) {
      // Both words carry the keyword type as a suffix, so the flag picks the call and also the
      // length to cut: "start7" drops 5 characters and gives 7, "trusted0" drops 7 and gives 0. A
      // sign is kept, so "start-1" gives type -1.
      const bool start = op[0] == 's' && op[1] == 't' && op[2] == 'a';
      KwsEventInfo event = test::KeywordEvent(std::stoi(op.substr(start ? 5 : 7)), 1);
      KwsInfo info;
      answer(start ? choreographer.OnKwsStart(event, info) : choreographer.OnKwsTrusted(event, info));
    } else if (op == "data") {
      answer(choreographer.OnKwsData(audio, sizeof(audio)));
    } else if (op == "end") {
      answer(choreographer.OnKwsEnd());
    } else if (op == "check") {
      answer(choreographer.OnKwsCheckResult(true));
    } else if (op == "interrupt") {
      std::string reason = "net";
      answer(choreographer.OnKwsCheckInterrupt(reason));
    } else if (op == "cancel") {
      answer(choreographer.OnCancel());
    } else if (op == "reset") {
      choreographer.Reset();
    } else if (op == "session") {
      std::string text = "{}";
      answer(choreographer.OnSessionStarted(text));
    }
    results += (results.empty() ? "" : " ") + result;
  }
  return results;
}

class DispatchTest : public ::testing::TestWithParam<DispatchCase> {};

// Builds the table in the order of the row, which matters because actors of the same type are
// walked in that order, then compares answers and calls separately. An event can be answered true
// although no actor consumed it, so neither string alone proves the rule.
TEST_P(DispatchTest, EventsReachTheActorsByTheRules) {
  const DispatchCase& c = GetParam();
  LogCapture capture;
  CallLog log;
  OpenChoreographer choreographer;
  for (const ActorSpec& spec : c.actors) {
    if (spec.name == nullptr) {
      choreographer.PlaceNull(spec.type);
    } else {
      choreographer.AddActor(std::make_shared<ScriptedActor>(spec.type, spec.name, spec.consume, &log));
    }
  }
  // Puts the choreographer in its reset state before the first operation, the same step a script
  // uses to leave the cancelled state.
  choreographer.Reset();
  EXPECT_EQ(RunScript(choreographer, c.script), c.results);
  EXPECT_EQ(log.Calls(), c.calls);
  // Checks only that each line was logged under the choreographer's tag, not how often or in which
  // order.
  for (const char* line : c.logs) EXPECT_TRUE(capture.Contains(line, "Xelt::KwsChoreographer")) << line;
}

// Type -1 holds listeners and type 5 the common actors. In ListenersFirst, L consumes start0 and A
// still gets it, since the listeners are walked apart from the keyword's own actors; among those,
// the first consumer ends the walk, so B is not reached in WalkStopsAtTheFirstConsumer. Check,
// interrupt and cancel pass the listeners by and reach A and B even though A consumes. While
// cancelled, only another cancel still gets through to A. A start of type -1 walks the same list
// as listeners and as its own type, so L logs it twice.
INSTANTIATE_TEST_SUITE_P(
    Rules, DispatchTest,
    ::testing::Values(
        DispatchCase{"FallbackToCommon", {{5, "C", true}}, "start7 data end check", "1 1 1 1",
                     "C:start C:data C:end C:check", {"no actor found, try common", "actor[C] consume OnKwsStart"}},
        DispatchCase{"NeitherTypeNorCommon", {{1, "A", true}}, "start7 data", "0 0", "",
                     {"no actor found, try common", "no actor found"}},
        DispatchCase{"EmptiedListIsErased", {{0, nullptr, true}}, "start0 start0", "0 0", "",
                     {"iter with empty actor", "no actor found", "no actor found, try common"}},
        DispatchCase{"ListenersFirst",
                     {{-1, "L", true}, {0, "A", true}},
                     "start0 trusted0 data end check",
                     "1 1 1 1 1",
                     "L:start A:start L:trusted A:trusted L:data A:data L:end A:end A:check",
                     {"actor[A] consume OnKwsTrusted", "actor[A] consume OnKwsData", "actor[A] consume OnKwsEnd"}},
        DispatchCase{"WalkStopsAtTheFirstConsumer",
                     {{-1, "L", false}, {0, "A", true}, {0, "B", true}},
                     "start0 end",
                     "1 1",
                     "L:start A:start L:end A:end",
                     {"actor[A] consume OnKwsStart"}},
        DispatchCase{"TrueWhenNobodyConsumes", {{0, "A", false}, {0, "B", false}}, "start0 end", "1 1",
                     "A:start B:start A:end B:end", {}},
        DispatchCase{"SkippedWhileCancelledUntilReset",
                     {{0, "A", true}},
                     "start0 cancel data end trusted0 check session cancel reset start0 data",
                     "1 1 0 0 0 0 0 1 - 1 1",
                     "A:start A:cancel A:cancel A:start A:data",
                     {"cancel flag set skip"}},
        DispatchCase{"CheckInterruptAndCancelReachEveryActor",
                     {{-1, "L", true}, {0, "A", true}, {0, "B", true}},
                     "start0 check interrupt cancel",
                     "1 1 1 1",
                     "L:start A:start A:check B:check A:interrupt B:interrupt A:cancel B:cancel",
                     {}},
        DispatchCase{"ListenerTypeSeesItTwice", {{-1, "L", false}}, "start-1", "1", "L:start L:start", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The two kinds of bad input are refused by the choreographer itself: a null actor is not stored,
// and audio with a null pointer or a negative length is dropped before any actor sees it.
TEST(ChoreographerTest, NullActorAndUnreadableAudioAreRefused) {
  LogCapture capture;
  CallLog log;
  KwsChoreographer choreographer;
  choreographer.AddActor(nullptr);
  EXPECT_TRUE(capture.Contains("actor is null"));
  choreographer.AddActor(std::make_shared<ScriptedActor>(0, "A", true, &log));
  KwsEventInfo event = test::KeywordEvent(0, 1);
  KwsInfo info;
  // Needed first: without a started keyword the data would be refused for lack of actors, and the
  // two refusals below would prove nothing about the audio check.
  ASSERT_TRUE(choreographer.OnKwsStart(event, info));
  const uint8_t audio[2] = {0, 0};
  EXPECT_FALSE(choreographer.OnKwsData(nullptr, 2));
  EXPECT_FALSE(choreographer.OnKwsData(audio, -1));
  EXPECT_EQ(capture.Count("keyword audio dropped"), 2u);
  // Still only the start, so neither bad block was passed on to A.
  EXPECT_EQ(log.Calls(), "A:start");
}

// The text is forwarded unchanged as a session_update, even with no actor added and no engine set.
// After a cancel the same call answers false and sends nothing.
TEST(ChoreographerTest, SessionStartGoesToTheDialogUnlessCancelled) {
  test::RecordingEvents events;
  events.Start();
  KwsChoreographer choreographer;
  choreographer.Initialize(&events, nullptr);
  std::string text = "{\"header\":{\"task_id\":\"t1\"}}";
  EXPECT_TRUE(choreographer.OnSessionStarted(text));
  choreographer.OnCancel();
  std::string late = "late";
  EXPECT_FALSE(choreographer.OnSessionStarted(late));
  // Settled waits for a marker sent after everything else, so a wrongly forwarded "late" would
  // already be in the list. That makes the count of one a real check and not a matter of timing.
  const auto reports = test::Settled(events);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].name, "session_update");
  EXPECT_EQ(reports[0].text, text);
}

TEST(ChoreographerTest, WaitingEndIsReleasedByACheckResultFromAnotherThread) {
  CallLog log;
  KwsChoreographer choreographer;
  // The last argument makes OnKwsEnd wait, which stands in for an actor that needs a verdict
  // before it can finish.
  auto actor = std::make_shared<ScriptedActor>(0, "A", true, &log, true);
  choreographer.AddActor(actor);
  KwsEventInfo event = test::KeywordEvent(0, 1);
  KwsInfo info;
  ASSERT_TRUE(choreographer.OnKwsStart(event, info));
  // The async policy is required: a deferred task would not run until get(), and the latch below
  // would not be set.
  auto end = std::async(std::launch::async, [&] { return choreographer.OnKwsEnd(); });
  ASSERT_TRUE(actor->in_end_.Wait());
  // The choreographer's lock is free while the actor waits.
  EXPECT_TRUE(choreographer.OnKwsCheckResult(true));
  // Five seconds is shorter than the actor's own limit of ten, so an end that is ready here was
  // let go by the check result and did not just time out.
  ASSERT_EQ(end.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(end.get());
  EXPECT_TRUE(actor->released_);
  // The check stands before the end, which shows that it reached A while A was still inside
  // OnKwsEnd.
  EXPECT_EQ(log.Calls(), "A:start A:check A:end");
}

// Release drops the choreographer's references while another thread is inside an actor. The walk
// must hold its own reference, or OnKwsEnd would go on running in a destroyed object.
TEST(ChoreographerTest, ReleaseWhileAnActorWaitsFreesNothingInUse) {
  CallLog log;
  KwsChoreographer choreographer;
  auto actor = std::make_shared<ScriptedActor>(0, "A", true, &log, true);
  // Watches the actor's lifetime without extending it.
  std::weak_ptr<ScriptedActor> watch = actor;
  choreographer.AddActor(actor);
  KwsEventInfo event = test::KeywordEvent(0, 1);
  KwsInfo info;
  ASSERT_TRUE(choreographer.OnKwsStart(event, info));
  // After the reset below the test owns no reference, so only the choreographer and its running
  // walk can keep the actor alive. The raw pointer is usable until the walk ends, and is not
  // touched after Unblock.
  ScriptedActor* raw = actor.get();
  actor.reset();
  auto end = std::async(std::launch::async, [&] { return choreographer.OnKwsEnd(); });
  ASSERT_TRUE(raw->in_end_.Wait());
  choreographer.Release();
  EXPECT_FALSE(watch.expired());  // the walk still holds it
  EXPECT_FALSE(choreographer.OnKwsCheckResult(true));  // no actors any more
  raw->Unblock();
  ASSERT_EQ(end.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(end.get());
  EXPECT_TRUE(watch.expired());  // gone with the walk
}

// ---- the keyword record ------------------------------------------------------------------------

std::string Describe(const KwsInfo& i) {
  std::ostringstream out;
  out << i.sr_model << "|" << i.keyword << "|" << i.wuw_model << "|" << i.dialog_uuid << "|" << i.vpr_group_id << "|"
      << i.vpr_service_id << "|" << i.task_id << "|" << i.user_data << "|" << i.direct_host << "|" << i.wwv_timeout
      << "|" << i.gender_detection << i.cloud_vad << i.wuw_hint << i.si_out << i.direct_host_on << i.enable_dialog
      << i.parallel << i.do_wwv_va << i.do_wwv << "|" << i.cloud_vad_front_silence << "|" << i.cloud_vad_back_silence
      << "|" << i.keyword_type << "|" << i.service_mode << "|" << i.service_type << "|" << i.vad_mode << "|"
      << i.credibility << "|";
  for (const auto& w : i.hot_words) out << w << ",";
  out << "|";
  for (const auto& w : i.dynamic_words) out << w << ",";
  return out.str();
}

// Each value differs from the default, so a field that a copy leaves out shows up in the
// comparison. That is why credibility is 0 here: its default is 1. A new field belongs both here
// and in Describe, or the test does not cover it.
KwsInfo Filled() {
  KwsInfo i;
  i.sr_model = "sr";
  i.keyword = "kw";
  i.wuw_model = "wm";
  i.dialog_uuid = "du";
  i.vpr_group_id = "vg";
  i.vpr_service_id = "vs";
  i.task_id = "ti";
  i.user_data = "ud";
  i.direct_host = "dh";
  i.wwv_timeout = 700;
  i.gender_detection = i.cloud_vad = i.wuw_hint = i.si_out = i.direct_host_on = i.enable_dialog = i.parallel =
      i.do_wwv_va = i.do_wwv = true;
  i.cloud_vad_front_silence = 3000;
  i.cloud_vad_back_silence = 800;
  i.keyword_type = 2;
  i.service_mode = 4;
  i.service_type = 3;
  i.vad_mode = 5;
  i.credibility = 0;
  i.hot_words = {"h1", "h2"};
  i.dynamic_words = {"d1"};
  return i;
}

// The objects are all prepared first and described at the end, so the source row also shows that
// copying and assigning left the original unchanged.
TEST(KwsInfoTest, CopyAssignmentAndResetValues) {
  const std::string filled = "sr|kw|wm|du|vg|vs|ti|ud|dh|700|111111111|3000|800|2|4|3|5|0|h1,h2,|d1,";
  const KwsInfo source = Filled();
  KwsInfo copied(source);
  KwsInfo assigned;
  assigned = source;
  KwsInfo self = Filled();
  // Assigning through a reference makes source and target the same object. An assignment that
  // emptied its lists before copying would lose h1, h2 and d1 here.
  KwsInfo& alias = self;
  self = alias;
  KwsInfo reset = Filled();
  reset.Reset();
  const struct {
    const char* what;
    // The default row binds a temporary. Initialising the array with braces extends its life to
    // that of the array, so the loop below can still read it.
    const KwsInfo& info;
    std::string expected;
  } cases[] = {
      {"source", source, filled},
      {"copy", copied, filled},
      {"assignment", assigned, filled},
      {"self-assignment", self, filled},
      // Texts and lists emptied, flags cleared but do_wwv, wwv_timeout kept.
      {"reset", reset, "|||||||||700|000000001|-1|-1|-1|1|0|2|1||"},
      {"default", KwsInfo(), "|||||||||0|000000000|-1|-1|-1|1|0|2|1||"},
  };
  for (const auto& c : cases) EXPECT_EQ(Describe(c.info), c.expected) << c.what;
}

// ---- actors that decide without the cloud -----------------------------------------------------------

struct LocalCase {
  // A row describes one keyword type handled by a single actor kind. The actor can report in two
  // places, to the engine (decisions) or to the dialog (dialog), and an empty string in either one
  // asserts that nothing was sent there.
  const char* name;
  KwsActorKind kind;
  int32_t type;            // the keyword's type
  bool do_wwv;
  bool parallel;
  int32_t service_type;
  bool dynamic;            // the keyword is a dynamic wake word
  // The number after the colon is the credibility. In the rows below 0 is accepted locally, -1 is
  // rejected locally, 1 still needs a check, and -2 is logged as a bad value.
  const char* script;      // start:<cred>, trusted:<cred>, data, end, cancel
  const char* results;     // the choreographer's answers (an actor's false shows in the log)
  // A report without a final_decision entry shows as the bare number, so "0" and "0:local_trust"
  // are different outcomes.
  const char* decisions;   // "<decision>[:final_decision]" per report
  const char* dialog;      // wwv results and warnings
  std::vector<const char*> logs;
};

class LocalActorTest : public ::testing::TestWithParam<LocalCase> {};

// Runs a script through a real choreographer and a factory-made actor, then compares the answers,
// the engine's decisions and the dialog's reports. The same info record is passed to each start
// and trusted call, so the settings hold for the whole script.
TEST_P(LocalActorTest, KeywordScriptGivesItsReports) {
  const LocalCase& c = GetParam();
  LogCapture capture;
  test::RecordingEvents events;
  events.Start();
  test::TestKwsEngine engine;
  KwsChoreographer choreographer;
  choreographer.Initialize(&events, &engine);
  choreographer.AddActor(MakeKwsActorFactory()(c.kind));
  choreographer.Reset();
  KwsInfo info;
  info.keyword = "lights on";
  // Both verification flags follow the one column, so no row turns on just one of them.
  info.do_wwv = info.do_wwv_va = c.do_wwv;
  info.parallel = c.parallel;
  info.service_type = c.service_type;
  // The keyword is the second entry, so matching only the first dynamic word would not be enough.
  if (c.dynamic) info.dynamic_words = {"other", "lights on"};
  std::istringstream ops(c.script);
  std::string op;
  std::string results;
  const uint8_t audio[8] = {};
  while (ops >> op) {
    bool result = false;
    const size_t colon = op.find(':');
    // "trusted:-1" gives credibility -1. Operations without a colon get 0, which has no effect
    // because data, end and cancel do not take the event.
    KwsEventInfo event = test::KeywordEvent(c.type, colon == std::string::npos ? 0 : std::stoi(op.substr(colon + 1)),
                                            "lights on");
    if (op.rfind("start", 0) == 0) {
      result = choreographer.OnKwsStart(event, info);
    } else if (op.rfind("trusted", 0) == 0) {
      result = choreographer.OnKwsTrusted(event, info);
    } else if (op == "data") {
      result = choreographer.OnKwsData(audio, sizeof(audio));
    } else if (op == "end") {
      result = choreographer.OnKwsEnd();
    } else if (op == "cancel") {
      result = choreographer.OnCancel();
    }
    results += std::string(results.empty() ? "" : " ") + (result ? "1" : "0");
  }
  EXPECT_EQ(results, c.results);
  std::string decisions;
  // Read straight after the script without waiting, so a decision must have been reported by the
  // time the choreographer's calls return.
  for (const auto& d : engine.Decisions()) {
    EXPECT_EQ(d.type, c.type);
    decisions += (decisions.empty() ? "" : " ") + std::to_string(d.decision);
    if (d.report.count("final_decision") != 0) decisions += ":" + d.report.at("final_decision");
  }
  EXPECT_EQ(decisions, c.decisions);
  // The dialog's reports arrive on its own event thread, so they are settled before being turned
  // into text such as "wwv:1:1", which is type 1 accepted.
  EXPECT_EQ(test::WwvAndWarnings(test::Settled(events)), c.dialog);
  // Fetching the wake-word verifier or the assistant from the engine already counts, so zero
  // proves that the outcome was reached locally.
  EXPECT_EQ(engine.CloudCalls(), 0);
  for (const char* line : c.logs) EXPECT_TRUE(capture.Contains(line)) << line;
}

// A keyword is reported once. In MainTrustedThenRejectedKeepsTheFirstReport, start:0 reports 0
// with local_trust at once, and the later trusted:-1 only logs that a report was already made.
// With do_wwv off, start:1 on the main actor reports a bare 0. Dynamic action words and prefixes
// in recognition mode (service_type 0) answer the dialog and not the engine: trusted:0 gives
// "wwv:1:1" for type 1, and trusted:-1 gives "wwv:2:0" for type 2. The answers are 1 throughout
// because the choreographer returns true even when no actor consumes.
INSTANTIATE_TEST_SUITE_P(
    Scripts, LocalActorTest,
    ::testing::Values(
        LocalCase{"ActionDecidesLocally", KwsActorKind::kAction, 1, false, false, 3, false,
                  "start:1 trusted:0 data end end", "1 1 1 1 1", "0", "", {"kws local accept", "service not in work"}},
        LocalCase{"ActionInvalidCredibility", KwsActorKind::kAction, 1, true, false, 3, false,
                  "start:1 trusted:-2 end", "1 1 1", "", "", {"bad cred sth must wrong"}},
        LocalCase{"ActionNeedsWwvButItIsOff", KwsActorKind::kAction, 1, true, false, 3, false, "start:1 trusted:1 end",
                  "1 1 1", "", "", {"local need wwv but wwv disabled"}},
        LocalCase{"MainWithoutWwvTrustsAtStart", KwsActorKind::kCommonWwv, 5, false, false, 3, false,
                  "start:1 data end", "1 1 1", "0", "", {"OnKwsEnd"}},
        LocalCase{"MainTrustedThenRejectedKeepsTheFirstReport", KwsActorKind::kCommonWwv, 5, true, false, 3, false,
                  "start:0 trusted:-1 end", "1 1 1", "0:local_trust", "", {"wwv already reported"}},
        LocalCase{"MainTrustedAtStartNeedsNoVerifier", KwsActorKind::kCommonWwv, 5, true, false, 3, false,
                  "start:0 data end", "1 1 1", "0:local_trust", "",
                  {"OnKwsData:not in service", "no wwv request running"}},
        LocalCase{"MainLocalRejectAtTrusted", KwsActorKind::kCommonWwv, 5, true, false, 3, false,
                  "start:-1 trusted:-1 end", "1 1 1", "-1:local_reject", "", {"wwv already reported"}},
        LocalCase{"MainCredibilityUnsetAtTheEnd", KwsActorKind::kCommonWwv, 5, true, false, 3, false,
                  "start:0 trusted:7 end trusted:-2", "1 1 1 1", "0:local_trust", "",
                  {"continue for wwv", "local wwv cred no set!!!!", "bad cred sth must wrong"}},
        LocalCase{"DynamicActionWordIsNotVerified", KwsActorKind::kActionWwv, 1, true, false, 3, true,
                  "start:1 trusted:0 data end", "1 1 1 1", "", "wwv:1:1",
                  {"in dynamic action wuw routine", "kws local accept in dynamic wuw"}},
        LocalCase{"DynamicActionWordNeedingCheckIsAccepted", KwsActorKind::kActionWwv, 1, true, false, 3, true,
                  "start:1 data end", "1 1 1", "", "wwv:1:1", {}},
        // Action words and prefixes have no verification settings (do wwv
        // off): decided once, never by a local trust at the start.
        LocalCase{"DynamicActionWordWithoutWwvIsDecidedOnce", KwsActorKind::kActionWwv, 1, false, false, 3, true,
                  "start:1 trusted:0 data end", "1 1 1 1", "", "wwv:1:1", {"kws local accept in dynamic wuw"}},
        LocalCase{"PrefixWithoutWwvIsDecidedOnce", KwsActorKind::kPrefix, 2, false, false, 0, false,
                  "start:1 trusted:-1 end", "1 1 1", "", "wwv:2:0", {"kws local reject"}},
        LocalCase{"ActionWordRejectedLocally", KwsActorKind::kActionWwv, 1, true, false, 3, true,
                  "start:1 trusted:-1 end", "1 1 1", "", "wwv:1:0", {"kws local reject"}},
        LocalCase{"ParallelActionDoesNothing", KwsActorKind::kActionWwv, 1, true, true, 3, false,
                  "start:1 trusted:0 data end end", "1 1 1 1 1", "", "",
                  {"not support prefix in parallel mode", "service not in work"}},
        LocalCase{"PrefixInRecognitionMode", KwsActorKind::kPrefix, 2, true, false, 0, false,
                  "start:1 data trusted:0 end cancel", "1 1 1 1 1", "", "wwv:2:1",
                  {"do nothing in OnKwsStart when asr mode", "do nothing in OnKwsData when asr mode",
                   "kws local accept", "do nothing in OnKwsEnd when asr mode", "do nothing in OnCancel when asr mode"}},
        LocalCase{"PrefixInRecognitionModeNeedingCheck", KwsActorKind::kPrefix, 2, true, false, 0, false,
                  "start:1 data end", "1 1 1", "", "wwv:2:1", {"do nothing in OnKwsEnd when asr mode"}},
        LocalCase{"PrefixRejectedLocally", KwsActorKind::kPrefix, 2, true, false, 0, false,
                  "start:1 trusted:-1 end trusted:-2", "1 1 1 1", "", "wwv:2:0", {"kws local reject"}},
        LocalCase{"PrefixBadCredibilityStillConsumed", KwsActorKind::kPrefix, 2, true, false, 0, false,
                  "start:1 trusted:-2 end", "1 1 1", "", "wwv:2:1",
                  {"bad cred sth must wrong", "local wwv cred no set!!!!"}},
        LocalCase{"ParallelPrefixDoesNothing", KwsActorKind::kPrefix, 2, true, true, 3, false,
                  "start:1 trusted:0 data end", "1 1 1 1", "", "", {"not support prefix in parallel mode"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the debug file --------------------------------------------------------------------------------

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    closedir(d);
  }
  return out;
}

// The debug actor records beside a normal actor. The file must hold the three blocks of 640 bytes
// in order, 1920 bytes with no header or padding.
TEST(DebugKwsActorTest, WritesExactlyTheKeywordBytes) {
  LogCapture capture;
  test::TempDir dir;
  test::TestKwsEngine engine(dir.path());
  KwsChoreographer choreographer;
  // No dialog is given; the debug actor needs only the engine, whose save path is the temporary
  // directory.
  choreographer.Initialize(nullptr, &engine);
  CallLog log;
  choreographer.AddActor(MakeKwsActorFactory()(KwsActorKind::kDebug));
  choreographer.AddActor(std::make_shared<ScriptedActor>(0, "A", true, &log));
  KwsEventInfo event = test::KeywordEvent(0, 1);
  KwsInfo info;
  std::string expected;
  ASSERT_TRUE(choreographer.OnKwsStart(event, info));
  for (int block = 0; block < 3; ++block) {
    std::vector<uint8_t> bytes(640);
    // The block number shifts the pattern, so lost, repeated or swapped blocks change the content:
    // the first bytes of the three blocks are 0, 1 and 2. Within a block the values step by 7 and
    // wrap at 256.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 7 + block) & 0xff);
    expected.append(bytes.begin(), bytes.end());
    ASSERT_TRUE(choreographer.OnKwsData(bytes.data(), static_cast<int32_t>(bytes.size())));
  }
  // The end comes before the file is read, since bytes still buffered in an open stream could make
  // the comparison come up short.
  ASSERT_TRUE(choreographer.OnKwsEnd());
  const auto files = FilesIn(dir.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string& name = files[0];
  // Must be an ASSERT: with a shorter name the unsigned size() - 10 below would wrap and substr
  // would throw. The strict comparison also demands something in front of the ten-character
  // suffix.
  ASSERT_GT(name.size(), 10u);
  EXPECT_EQ(name.substr(name.size() - 10), "_wwv_debug");
  EXPECT_EQ(test::ReadFile(dir.File(name)), expected);
  EXPECT_TRUE(capture.Contains("save debug wwv to " + dir.path() + "/", "Xelt::DebugKwsActor"));
}

// A debug file that cannot be written must not disturb the keyword: the choreographer's answers
// stay true and the other actor still gets each event.
TEST(DebugKwsActorTest, UnwritableFileWarnsPerBlockAndTheKeywordGoesOn) {
  LogCapture capture;
  // The parent directory is missing as well, so opening a file under this path fails.
  test::TestKwsEngine engine("/nonexistent-orv-dir/sub");
  KwsChoreographer choreographer;
  choreographer.Initialize(nullptr, &engine);
  CallLog log;
  choreographer.AddActor(MakeKwsActorFactory()(KwsActorKind::kDebug));
  choreographer.AddActor(std::make_shared<ScriptedActor>(0, "A", true, &log));
  KwsEventInfo event = test::KeywordEvent(0, 1);
  KwsInfo info;
  ASSERT_TRUE(choreographer.OnKwsStart(event, info));
  const uint8_t audio[16] = {};
  EXPECT_TRUE(choreographer.OnKwsData(audio, sizeof(audio)));
  EXPECT_TRUE(choreographer.OnKwsData(audio, sizeof(audio)));
  EXPECT_TRUE(choreographer.OnKwsEnd());
  // One warning for each of the two data blocks; the start and the end add none of this text.
  EXPECT_EQ(capture.Count("cannot write to file stream close"), 2u);
  // A sees the full sequence, so the failed writes did not stop the walk before it.
  EXPECT_EQ(log.Calls(), "A:start A:data A:data A:end");
}

}  // namespace
}  // namespace orv
