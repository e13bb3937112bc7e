// Preloaded into ThreadSanitizer runs (scripts/sanitize.sh). The distribution's
// Qt is not instrumented: its QMutex and QReadWriteLock wait on futexes and its
// event queues are guarded by those mutexes inside libQt5Core, so TSan sees none
// of the ordering that Qt guarantees and reports every hand-over through a
// queued signal as a race. This library tells TSan about those orderings, and
// only those:
// - a signal emission or a posted event (seen where Qt wakes the receiving
//   thread through glib) happens before the delivery of any event that
//   follows it (a queued slot runs from an event); QThread::wait returns after
//   the thread's finished signal; a blocking invokeMethod returns after its
//   slot has run;
// - QMutex, QReadWriteLock and the contended path of QBasicMutex order their
//   holders.
// The event rule is coarse (one token for all threads), so it can hide a race
// that spans a signal and an unrelated event; races between code running at the
// same moment are still found. Weak references keep the library harmless in
// processes without TSan or without Qt.
#include <dlfcn.h>

class QObject;
class QMutex;
class QEvent;
class QReadWriteLock;
class QBasicMutex;
class QThread;
class QDeadlineTimer;

extern "C" void __tsan_acquire(void* addr) __attribute__((weak));
extern "C" void __tsan_release(void* addr) __attribute__((weak));

namespace {

char eventToken;

void Release(void* addr) {
  if (__tsan_release) __tsan_release(addr);
}
void Acquire(void* addr) {
  if (__tsan_acquire) __tsan_acquire(addr);
}

template <typename F>
F Next(const char* symbol) {
  return reinterpret_cast<F>(dlvsym(RTLD_NEXT, symbol, "Qt_5"));
}

}  // namespace

// Mirrors of Qt's exported hook interfaces (qobject_p.h, qnamespace.h).
struct QSignalSpyCallbackSet {
  typedef void (*BeginCallback)(QObject* caller, int signalOrMethodIndex, void** argv);
  typedef void (*EndCallback)(QObject* caller, int signalOrMethodIndex);
  BeginCallback signalBegin, slotBegin;
  EndCallback signalEnd, slotEnd;
};
void qt_register_signal_spy_callbacks(QSignalSpyCallbackSet* callbackSet) __attribute__((weak));
namespace QInternal {
enum Callback { EventNotifyCallback, LastCallback };
bool registerCallback(Callback, bool (*)(void**)) __attribute__((weak));
}  // namespace QInternal

namespace {

void OnSignal(QObject*, int, void**) { Release(&eventToken); }

bool OnEvent(void**) {
  Acquire(&eventToken);
  return false;  // let Qt deliver the event as usual
}

QSignalSpyCallbackSet spyCallbacks = {OnSignal, nullptr, nullptr, nullptr};

__attribute__((constructor)) void Install() {
  if (!__tsan_acquire || !qt_register_signal_spy_callbacks || !QInternal::registerCallback) return;
  qt_register_signal_spy_callbacks(&spyCallbacks);
  QInternal::registerCallback(QInternal::EventNotifyCallback, OnEvent);
}

}  // namespace

// Interposed Qt functions: forward to Qt, with the ordering annotated. They
// catch calls from instrumented code (ours), which go through the PLT.
#define FORWARD_LOCK(Class, Method, Symbol)            \
  void Class::Method() {                               \
    static auto real = Next<void (*)(Class*)>(Symbol); \
    real(this);                                        \
    Acquire(this);                                     \
  }
#define FORWARD_UNLOCK(Class, Method, Symbol)          \
  void Class::Method() {                               \
    static auto real = Next<void (*)(Class*)>(Symbol); \
    Release(this);                                     \
    real(this);                                        \
  }

class QReadWriteLock {
 public:
  void lockForRead();
  void lockForWrite();
  void unlock();
};
FORWARD_LOCK(QReadWriteLock, lockForRead, "_ZN14QReadWriteLock11lockForReadEv")
FORWARD_LOCK(QReadWriteLock, lockForWrite, "_ZN14QReadWriteLock12lockForWriteEv")
FORWARD_UNLOCK(QReadWriteLock, unlock, "_ZN14QReadWriteLock6unlockEv")

class QBasicMutex {
 public:
  void lockInternal();
  void unlockInternal();
};
FORWARD_LOCK(QBasicMutex, lockInternal, "_ZN11QBasicMutex12lockInternalEv")
FORWARD_UNLOCK(QBasicMutex, unlockInternal, "_ZN11QBasicMutex14unlockInternalEv")

class QMutex {
 public:
  void lock();
  void unlock();
  bool tryLock(int timeout);
};
FORWARD_LOCK(QMutex, lock, "_ZN6QMutex4lockEv")
FORWARD_UNLOCK(QMutex, unlock, "_ZN6QMutex6unlockEv")
bool QMutex::tryLock(int timeout) {
  static auto real = Next<bool (*)(QMutex*, int)>("_ZN6QMutex7tryLockEi");
  const bool locked = real(this, timeout);
  if (locked) Acquire(this);
  return locked;
}

class QObject {
 public:
  void deleteLater();
};
void QObject::deleteLater() {
  static auto real = Next<void (*)(QObject*)>("_ZN7QObject11deleteLaterEv");
  Release(&eventToken);
  real(this);
}

class QCoreApplication {
 public:
  static void postEvent(QObject* receiver, QEvent* event, int priority);
};
void QCoreApplication::postEvent(QObject* receiver, QEvent* event, int priority) {
  static auto real =
      Next<void (*)(QObject*, QEvent*, int)>("_ZN16QCoreApplication9postEventEP7QObjectP6QEventi");
  Release(&eventToken);
  real(receiver, event, priority);
}

// Qt's event dispatcher wakes the receiving thread through glib after every
// posted event (queued signals with their copied arguments, invokeMethod,
// deleteLater, timers of other threads); the call crosses into libglib, so it
// can be seen here.
extern "C" void g_main_context_wakeup(void* context) {
  static auto real = reinterpret_cast<void (*)(void*)>(dlsym(RTLD_NEXT, "g_main_context_wakeup"));
  Release(&eventToken);
  real(context);
}

namespace Qt {
enum ConnectionType : int { BlockingQueuedConnection = 3 };
}

// Mirror of QtPrivate::QSlotObjectBase: a reference count, then the function
// that calls, compares or destroys the slot.
namespace QtPrivate {
class QSlotObjectBase {
 public:
  typedef void (*ImplFn)(int which, QSlotObjectBase* self, QObject* receiver, void** args,
                         bool* ret);
  int ref;
  ImplFn impl;
};
}  // namespace QtPrivate

namespace {

char blockingToken;

// Wraps the slot of a blocking invokeMethod, so that the end of the call on
// the other thread happens before invokeMethod returns (Qt orders the two
// with a QSemaphore inside libQt5Core).
struct BlockingSlot : QtPrivate::QSlotObjectBase {
  QtPrivate::QSlotObjectBase* inner;

  static void Impl(int which, QSlotObjectBase* self, QObject* receiver, void** args, bool* ret) {
    auto* slot = static_cast<BlockingSlot*>(self);
    if (which == 0) {  // Destroy
      if (__atomic_sub_fetch(&slot->inner->ref, 1, __ATOMIC_ACQ_REL) == 0)
        slot->inner->impl(0, slot->inner, nullptr, nullptr, nullptr);
      delete slot;
      return;
    }
    slot->inner->impl(which, slot->inner, receiver, args, ret);
    if (which == 1) Release(&blockingToken);  // Call
  }
};

}  // namespace

class QMetaObject {
 public:
  static bool invokeMethodImpl(QObject* object, QtPrivate::QSlotObjectBase* slot,
                               Qt::ConnectionType type, void* ret);
};
bool QMetaObject::invokeMethodImpl(QObject* object, QtPrivate::QSlotObjectBase* slot,
                                   Qt::ConnectionType type, void* ret) {
  static auto real = Next<bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType,
                                   void*)>(
      "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14Connection"
      "TypeEPv");
  Release(&eventToken);
  if (type != Qt::BlockingQueuedConnection) return real(object, slot, type, ret);
  auto* wrapper = new BlockingSlot;
  wrapper->ref = 1;
  wrapper->impl = &BlockingSlot::Impl;
  wrapper->inner = slot;
  const bool done = real(object, wrapper, type, ret);
  Acquire(&blockingToken);
  return done;
}

class QDeadlineTimer {
 public:
  long long t1;
  unsigned t2;
  int type;
};
class QThread {
 public:
  bool wait(QDeadlineTimer deadline);
  bool wait(unsigned long time);
};
bool QThread::wait(QDeadlineTimer deadline) {
  static auto real = Next<bool (*)(QThread*, QDeadlineTimer)>("_ZN7QThread4waitE14QDeadlineTimer");
  const bool done = real(this, deadline);
  Acquire(&eventToken);
  return done;
}
bool QThread::wait(unsigned long time) {
  static auto real = Next<bool (*)(QThread*, unsigned long)>("_ZN7QThread4waitEm");
  const bool done = real(this, time);
  Acquire(&eventToken);
  return done;
}
