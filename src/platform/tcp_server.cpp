// TcpServer: listeners, the context list, the reused connection threads and their reaper.
#include "platform/tcp_server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <iterator>
#include <utility>

#include "platform/errors.h"
#include "platform/memory_release.h"

namespace wendlock::platform {
namespace {

// How long a listener waits before it tries accept(2) again after the system ran out of
// descriptors or memory: the client stays queued, so trying at once would spin.
constexpr std::chrono::milliseconds kAcceptBackOff{100};

// Failures of accept(2) that concern only the client at hand (it gave up, the network
// dropped it); the next client may fare better at once.
bool IsClientAcceptError(int error) {
  switch (error) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// Hands `failure` to `event`; whatever the event itself throws is discarded.
void Report(const ExceptionEvent& event, ServerContext& context,
            const std::exception_ptr& failure) {
  try {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& known) {
      event(context, known);
    } catch (...) {
      event(context, EError("Unknown failure"));
    }
  } catch (...) {
    // An event that fails while reporting a failure has nothing left to tell.
  }
}

}  // namespace

ServerContext::ServerContext(Socket&& client, const SocketAddress& peer, const Binding& binding)
    : FClient(std::move(client), &FGroup),
      FPeerIp(peer.IpText()),
      FPeerPort(peer.Port()),
      FClientText(peer.Text()),
      FBinding(binding) {}

struct TcpServer::Listener {
  Binding FBinding;
  Socket FSocket;
  // The clients of one wake-up that passed the context-created event, handed to connection
  // threads together once the listen queue is empty. Listener thread; its room is kept.
  std::vector<Entry*> FAdmitted;
  Thread FThread;
};

struct TcpServer::Entry {
  std::unique_ptr<ServerContext> FContext;
  std::list<std::unique_ptr<Entry>>::iterator FPosition;
};

// One connection thread, which serves queued clients one after another.
struct TcpServer::Worker {
  std::list<std::unique_ptr<Worker>>::iterator FPosition;
  Thread FThread;
};

TcpServer::TcpServer() = default;

TcpServer::~TcpServer() { Deactivate(); }

void TcpServer::Activate() {
  if (FActive) {
    return;
  }
  std::vector<std::unique_ptr<Listener>> listeners;
  for (const Binding& binding : FBindings) {
    auto listener = std::make_unique<Listener>();
    listener->FBinding = binding;
    listener->FSocket = Socket::OpenBound(binding, SOCK_STREAM);
    listener->FSocket.Listen(FListenQueue);
    listeners.push_back(std::move(listener));
  }
  FStop = std::make_unique<WakeEvent>();
  FStopping = false;
  FListeners = std::move(listeners);
  try {
    FReaper = Thread::Start([this] { Reap(); });
    for (auto& listener : FListeners) {
      Listener& started = *listener;
      started.FThread = Thread::Start([this, &started] { ListenLoop(started); });
    }
  } catch (...) {
    StopListeners();
    StopReaper();
    throw;
  }
  FActive = true;
}

void TcpServer::StopListeners() {
  FStop->Signal();
  for (auto& listener : FListeners) {
    listener->FThread.Join();
  }
  FListeners.clear();
}

void TcpServer::Deactivate() {
  if (!FActive) {
    return;
  }
  StopListeners();
  ShutdownAllClients();
  StopReaper();
  FActive = false;
}

void TcpServer::StopReaper() {
  {
    std::lock_guard lock(FLock);
    FStopping = true;
  }
  FWork.notify_all();
  FChanged.notify_all();
  // The reaper ends once every connection has been served and every connection thread has
  // ended and been joined.
  FReaper.Join();
  FStop.reset();
}

SocketAddress TcpServer::BoundAddress(std::size_t index) const {
  return FListeners.at(index)->FSocket.LocalAddress();
}

void TcpServer::ShutdownAllClients() {
  std::lock_guard lock(FLock);
  for (const auto& entry : FContexts) {
    entry->FContext->CloseSocket();
  }
}

void TcpServer::ShutdownAllClientReads() {
  std::lock_guard lock(FLock);
  for (const auto& entry : FContexts) {
    entry->FContext->ShutdownReads();
  }
}

bool TcpServer::WaitUntilNoConnections(Deadline deadline) {
  std::unique_lock lock(FLock);
  ++FDrainWaiters;
  const auto none_left = [this] { return FContexts.empty(); };
  bool drained = true;
  if (deadline) {
    drained = FChanged.wait_until(lock, *deadline, none_left);
  } else {
    FChanged.wait(lock, none_left);
  }
  --FDrainWaiters;
  return drained;
}

std::size_t TcpServer::ConnectionCount() const {
  std::lock_guard lock(FLock);
  return FContexts.size();
}

std::uint64_t TcpServer::AcceptFailureCount() const {
  std::lock_guard lock(FLock);
  return FAcceptFailures;
}

void TcpServer::ListenLoop(Listener& listener) {
  RequestShortTimeSlice();
  while (FStop->WaitForReadable(listener.FSocket.Descriptor(), kAcceptBackOff)) {
    AcceptQueued(listener);
  }
}

void TcpServer::AcceptQueued(Listener& listener) {
  // Takes every queued client per wake-up, so a burst empties the listen queue at once, and
  // only then hands them to their threads: waking a thread costs the listener more than an
  // accept and may let the woken thread run first, while the kernel's queue (15 by default)
  // overflows behind it. A queue that never empties still lets the stop event through now
  // and then.
  constexpr int kAcceptsPerStopCheck = 64;
  listener.FAdmitted.reserve(kAcceptsPerStopCheck);
  while (true) {
    bool emptied = false;
    for (int i = 0; i < kAcceptsPerStopCheck && !emptied; ++i) {
      emptied = !AcceptOne(listener);
    }
    DispatchAdmitted(listener);
    if (emptied || FStop->IsSignalled()) {
      return;
    }
  }
}

bool TcpServer::AcceptOne(Listener& listener) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  auto* raw = reinterpret_cast<sockaddr*>(&storage);
  const int descriptor = RetryInterrupted([&] {
    return ::accept4(listener.FSocket.Descriptor(), raw, &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  });
  if (descriptor == -1) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return false;
    }
    if (IsClientAcceptError(errno)) {
      return true;
    }
    // Out of descriptors (EMFILE, ENFILE) or memory, or a failure nobody expects: back off.
    {
      std::lock_guard lock(FLock);
      ++FAcceptFailures;
    }
    static_cast<void>(FStop->WaitFor(kAcceptBackOff));
    return false;
  }
  // TCP_NODELAY comes with the socket: Linux copies it from the listening socket.
  Socket client(descriptor);
  try {
    Admit(listener, std::move(client), SocketAddress::FromRaw(raw, length));
  } catch (const std::exception&) {
    // The client could not be set up (memory, a socket that failed at once): drop it.
  }
  return true;
}

void TcpServer::Admit(Listener& listener, Socket&& client, const SocketAddress& peer) {
  // Made before the lock, so connection threads never wait for the listener's allocations.
  auto owned = std::make_unique<Entry>();
  owned->FContext = std::make_unique<ServerContext>(std::move(client), peer, listener.FBinding);
  Entry* entry = owned.get();
  {
    std::lock_guard lock(FLock);
    if (FMaxConnections > 0 && FContexts.size() >= static_cast<std::size_t>(FMaxConnections)) {
      return;  // `owned` closes the client on return
    }
    FContexts.push_back(std::move(owned));
    entry->FPosition = std::prev(FContexts.end());
  }
  // The event runs unlocked, so a slow access check never holds up ShutdownAllClients; a
  // shutdown that comes meanwhile reaches the client like any other.
  bool admitted = true;
  if (FOnContextCreated) {
    try {
      FOnContextCreated(*entry->FContext);
    } catch (...) {
      admitted = false;
    }
  }
  if (admitted) {
    listener.FAdmitted.push_back(entry);
    return;
  }
  std::unique_ptr<Entry> dropped;
  {
    std::lock_guard lock(FLock);
    dropped = std::move(*entry->FPosition);
    FContexts.erase(entry->FPosition);
  }
  // `dropped` closes the client after it left the list.
}

void TcpServer::DispatchAdmitted(Listener& listener) {
  if (listener.FAdmitted.empty()) {
    return;
  }
  std::vector<std::unique_ptr<Entry>> dropped;
  bool to_parked = false;
  {
    std::lock_guard lock(FLock);
    for (Entry* entry : listener.FAdmitted) {
      const Dispatched dispatched = Dispatch(entry);
      to_parked = to_parked || dispatched == Dispatched::kToParked;
      if (dispatched == Dispatched::kDropped) {
        dropped.push_back(std::move(*entry->FPosition));
        FContexts.erase(entry->FPosition);
      }
    }
  }
  listener.FAdmitted.clear();
  // One wake-up for the whole batch, outside the lock so the woken thread does not at once
  // wait for it; each thread that takes a client wakes the next (TakeQueued).
  if (to_parked) {
    FWork.notify_one();
  }
  // `dropped` closes its clients after they left the list.
}

TcpServer::Dispatched TcpServer::Dispatch(Entry* entry) {
  FQueued.push_back(entry);
  if (FParked >= FQueued.size()) {
    return Dispatched::kToParked;
  }
  try {
    auto owned = std::make_unique<Worker>();
    Worker* worker = owned.get();
    FWorkers.push_back(std::move(owned));
    worker->FPosition = std::prev(FWorkers.end());
    try {
      // Under the lock, so the thread cannot end before its handle is stored.
      worker->FThread =
          Thread::Start([this, worker] { ServeClients(*worker); }, kConnectionStackSize);
    } catch (...) {
      FWorkers.erase(worker->FPosition);
      throw;
    }
    return Dispatched::kToNewThread;
  } catch (const std::exception&) {
    // No thread for this client (memory, the system's thread limit): the caller drops it.
    FQueued.pop_back();
    return Dispatched::kDropped;
  }
}

void TcpServer::ServeClients(Worker& worker) {
  const ConnectionThreadMark mark;
  std::unique_lock lock(FLock);
  while (true) {
    if (!FQueued.empty()) {
      Entry& entry = TakeQueued(lock);
      RunConnection(entry);
      lock.lock();
      continue;
    }
    if (FStopping || FParked >= kMaxParked) {
      break;
    }
    ++FParked;
    const bool woken =
        FWork.wait_for(lock, FParkTime, [this] { return !FQueued.empty() || FStopping; });
    --FParked;
    if (!woken) {
      break;
    }
  }
  // The reaper joins this thread; its handle leaves the worker, which goes at once.
  FFinished.push_back(std::move(worker.FThread));
  FWorkers.erase(worker.FPosition);
  lock.unlock();
  FChanged.notify_all();
}

TcpServer::Entry& TcpServer::TakeQueued(std::unique_lock<std::mutex>& lock) {
  Entry* entry = FQueued.front();
  FQueued.pop_front();
  // The listener wakes one parked thread per batch; the rest of the batch is each taker's to
  // pass on, so the listener is back at accept(2) at once.
  const bool wake_next = !FQueued.empty() && FParked > 0;
  lock.unlock();
  if (wake_next) {
    FWork.notify_one();
  }
  return *entry;
}

void TcpServer::RunConnection(Entry& entry) {
  RunEvents(*entry.FContext);
  std::unique_ptr<Entry> finished;
  bool stopping = false;
  {
    std::lock_guard lock(FLock);
    finished = std::move(*entry.FPosition);
    FContexts.erase(entry.FPosition);
    stopping = FStopping || FDrainWaiters > 0;
  }
  // Only a stopping reaper and a drain wait for the context list to empty; waking them
  // otherwise would cost every connection a context switch.
  if (stopping) {
    FChanged.notify_all();
  }
  // The client's descriptor closes here, after the context left the list, so no shutdown of
  // ShutdownAllClients can reach a number the system has handed out again.
  finished.reset();
}

void TcpServer::RunEvents(ServerContext& context) {
  if (FOnSecure) {
    try {
      FOnSecure(context);
    } catch (...) {
      return;
    }
  }
  std::exception_ptr failure;
  try {
    if (FOnConnect) {
      FOnConnect(context);
    }
    while (FOnExecute && FOnExecute(context) && context.Client().IsOpen()) {
    }
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    if (FOnDisconnect) {
      FOnDisconnect(context);
    }
  } catch (...) {
    if (!failure) {
      failure = std::current_exception();
    }
  }
  if (failure && FOnException) {
    Report(FOnException, context, failure);
  }
}

void TcpServer::Reap() {
  std::unique_lock lock(FLock);
  while (true) {
    FChanged.wait(lock, [this] {
      return !FFinished.empty() || (FStopping && FContexts.empty() && FWorkers.empty());
    });
    if (!FFinished.empty()) {
      std::vector<Thread> finished = std::move(FFinished);
      FFinished.clear();
      lock.unlock();
      finished.clear();  // joins
      lock.lock();
      continue;
    }
    return;
  }
}

}  // namespace wendlock::platform
