/*
 * Keeps a current state and, for each state, the events that lead out of it. AddTransition fills
 * these lists, FindLocked searches the list of the current state, and Fire stores the next state
 * it finds. The public operations hold the mutex for their whole body, so they share the Locked
 * helpers instead of calling each other.
 */
#include "engine/state_machine.h"

#include "core/log.h"
#include "core/thread_safety.h"

namespace orv {

namespace {
constexpr char kTag[] = "StateMachine";
}  // namespace

void StateMachine::SetStateNames(const char* const* names, int count) {
  orv::MutexLock lock(mutex_);
  names_ = names;
  // A null table gets a count of 0, so the range check in NameLocked fails before names_ is
  // indexed.
  name_count_ = names == nullptr ? 0 : count;
}

void StateMachine::AddTransition(int from, int to, const std::string& event) {
  orv::MutexLock lock(mutex_);
  // Repeats are kept: they raise GetTransitionCount, though FindLocked stops at the first match.
  transitions_[from].push_back(Entry{event, to});
}

// The pointer leads into transitions_ and is valid only while the mutex is held, since a later
// AddTransition may move the entries.
const StateMachine::Entry* StateMachine::FindLocked(const std::string& event) const {
  auto it = transitions_.find(current_);
  if (it == transitions_.end()) return nullptr;
  for (const Entry& entry : it->second) {
    if (entry.event == event) return &entry;
  }
  return nullptr;
}

const char* StateMachine::NameLocked(int state) const {
  // Every next state of the SDK's tables is a valid index; a machine without
  // names (or a state set from outside the table) still logs something.
  if (state >= 0 && state < name_count_ && names_[state] != nullptr) return names_[state];
  return "?";
}

void StateMachine::Fire(const std::string& event) {
  orv::MutexLock lock(mutex_);
  const Entry* entry = FindLocked(event);
  if (entry == nullptr) return;
  LogI(kTag, "%s -- %s --> %s", NameLocked(current_), event.c_str(), NameLocked(entry->to));
  current_ = entry->to;
}

bool StateMachine::CanFire(const std::string& event) const {
  orv::MutexLock lock(mutex_);
  return FindLocked(event) != nullptr;
}

int StateMachine::GetState() const {
  orv::MutexLock lock(mutex_);
  return current_;
}

void StateMachine::SetState(int state) {
  orv::MutexLock lock(mutex_);
  current_ = state;
}

bool StateMachine::IsEmpty() const {
  orv::MutexLock lock(mutex_);
  return transitions_.empty();
}

size_t StateMachine::GetTransitionCount() const {
  orv::MutexLock lock(mutex_);
  size_t count = 0;
  for (const auto& [state, entries] : transitions_) count += entries.size();
  return count;
}

bool CanFireOrLog(const StateMachine& machine, const std::string& event, const char* tag) {
  if (machine.CanFire(event)) return true;
  // GetState takes the lock anew, so the logged state may be newer than the one that refused the
  // event.
  LogW(tag, "invalid method %s in state %d", event.c_str(), machine.GetState());
  return false;
}

}  // namespace orv
