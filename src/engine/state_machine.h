// A small table-driven state machine.
//
// The speech engine asks it which operations the current state allows: each
// operation and each report is named by an event text ("Start", "VoiceStart",
// ...). A state holds an ordered list of (event, next state) entries; the
// first entry whose event matches wins, so an entry added twice changes
// nothing. The machine does not own its table of state names; both tables the
// SDK uses are constant (see asr_engine_states.h).
//
// Thread-safety: every operation is atomic under the machine's own lock,
// which it takes by itself (no operation may be called with it held). A
// CanFire followed by a Fire is not; callers that need the pair atomic hold a
// lock of their own across both, ordered before this machine's lock
// (ACQUIRED_BEFORE(machine.OwnMutex())).
#ifndef ORV_ENGINE_STATE_MACHINE_H_
#define ORV_ENGINE_STATE_MACHINE_H_

#include <map>
#include <string>
#include <vector>

#include "core/thread_safety.h"

namespace orv {

class StateMachine {
 public:
  StateMachine() = default;
  StateMachine(const StateMachine&) = delete;
  StateMachine& operator=(const StateMachine&) = delete;

  // Points the machine at a constant table of `count` state names, used only
  // for the log line of a move.
  void SetStateNames(const char* const* names, int count) EXCLUDES(mutex_);

  // Appends (event, to) to the entries of `from`.
  void AddTransition(int from, int to, const std::string& event) EXCLUDES(mutex_);

  // Moves along the first entry of the current state named `event` and logs
  // "<from> -- <event> --> <to>" (also when both states are the same).
  // Without a matching entry nothing changes and nothing is logged.
  void Fire(const std::string& event) EXCLUDES(mutex_);

  // True when the current state has an entry named `event`.
  bool CanFire(const std::string& event) const EXCLUDES(mutex_);

  int GetState() const EXCLUDES(mutex_);
  // Sets the current state without consulting the table.
  void SetState(int state) EXCLUDES(mutex_);

  // True when no transition has been added yet.
  bool IsEmpty() const EXCLUDES(mutex_);
  // Number of entries over all states.
  size_t GetTransitionCount() const EXCLUDES(mutex_);

  // The machine's own lock, for its owners' lock orders only: nothing but
  // the machine's operations takes it.
  orv::Mutex& OwnMutex() const RETURN_CAPABILITY(mutex_) { return mutex_; }

 private:
  struct Entry {
    std::string event;
    int to;
  };

  // Null when the current state has no such entry.
  const Entry* FindLocked(const std::string& event) const REQUIRES(mutex_);
  const char* NameLocked(int state) const REQUIRES(mutex_);

  mutable orv::Mutex mutex_;
  std::map<int, std::vector<Entry>> transitions_ GUARDED_BY(mutex_);
  int current_ GUARDED_BY(mutex_) = 0;
  const char* const* names_ GUARDED_BY(mutex_) = nullptr;
  int name_count_ GUARDED_BY(mutex_) = 0;
};

// The guard of an engine operation: true when the current state allows
// `event`; otherwise logs "invalid method %s in state %d" under `tag` and
// answers false.
bool CanFireOrLog(const StateMachine& machine, const std::string& event, const char* tag);

}  // namespace orv

#endif  // ORV_ENGINE_STATE_MACHINE_H_
