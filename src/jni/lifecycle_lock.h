// A side's lifecycle lock as an init or a release of the Java binding takes
// it (native_orv.cc). Taken from inside a callback while another thread
// holds it, the callback's thread is marked as waiting meanwhile
// (JavaCallbackThread::WaitingForLifecycle): a release that holds the lock and
// waits for that thread stops waiting for it at once, instead of both
// waiting out the release wait (it hands the thread what it was to deliver:
// the init or release that waited delivers it once it lets go of the lock).
// A lock that is free is taken without the mark. The binding's init and
// release (native_orv.cc) mark their whole call as well: a release does not
// wait for a callback inside either side's init or release.
//
// A template over the lock only so that the tests can hold the moment a lock
// is taken open; the binding uses LifecycleLock.
// The SDK's marks, waits and give-ups are mapped in docs/threads.md.
#ifndef ORV_JNI_LIFECYCLE_LOCK_H_
#define ORV_JNI_LIFECYCLE_LOCK_H_

#include "core/thread_safety.h"
#include "jni/callback_threads.h"

namespace orvjni {

template <typename Lockable>
class SCOPED_CAPABILITY BasicLifecycleLock {
 public:
  explicit BasicLifecycleLock(Lockable& mutex) ACQUIRE(mutex) : mutex_(mutex) {
    if (mutex_.try_lock()) return;
    const JavaCallbackThread::WaitingForLifecycle waiting;
    mutex_.lock();
  }
  ~BasicLifecycleLock() RELEASE() { mutex_.unlock(); }
  BasicLifecycleLock(const BasicLifecycleLock&) = delete;
  BasicLifecycleLock& operator=(const BasicLifecycleLock&) = delete;

 private:
  Lockable& mutex_;
};

using LifecycleLock = BasicLifecycleLock<orv::Mutex>;

}  // namespace orvjni

#endif  // ORV_JNI_LIFECYCLE_LOCK_H_
