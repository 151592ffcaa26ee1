// TcpServer: listeners, the context list, the reused connection threads and their reaper.
#include "platform/tcp_server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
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
  Entry(Socket&& client, const SocketAddress& peer, const Binding& binding)
      : FContext(std::move(client), peer, binding) {}
  ServerContext FContext;
  std::list<Entry>::iterator FPosition;
};

// One connection thread, which serves clients one after another.
struct TcpServer::Worker {
  // In FWorkers while the thread runs, then in FFinished until the reaper joins it.
  std::list<std::unique_ptr<Worker>>::iterator FPosition;
  // Written by the thread that takes the worker off FParked, before it wakes it: the next
  // client (null: the server stops) and the worker of the same batch that this one wakes.
  Entry* FAssigned = nullptr;
  Worker* FWakeNext = nullptr;
  ParkSpot FSpot;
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
  FStopping.store(false);
  FListeners = std::move(listeners);
  try {
    FKeeper = Thread::Start([this] { Keep(); });
    for (auto& listener : FListeners) {
      Listener& started = *listener;
      started.FThread = Thread::Start([this, &started] { ListenLoop(started); });
    }
  } catch (...) {
    StopListeners();
    StopKeeper();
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
  StopKeeper();
  FActive = false;
}

void TcpServer::StopKeeper() {
  std::vector<Worker*> parked;
  {
    std::lock_guard lock(FParkLock);
    FStopping.store(true);
    parked.swap(FParked);
  }
  // Taken off FParked with nothing assigned: each wakes and ends.
  for (Worker* worker : parked) {
    worker->FSpot.Wake();
  }
  FKeeperWake.Wake();
  // The keeper ends once every queued client has had its thread and every connection thread
  // has served its clients, ended and been joined; the listeners have stopped, so no client
  // comes after.
  FKeeper.Join();
  FStop.reset();
}

SocketAddress TcpServer::BoundAddress(std::size_t index) const {
  return FListeners.at(index)->FSocket.LocalAddress();
}

void TcpServer::ShutdownAllClients() {
  std::lock_guard lock(FLock);
  for (Entry& entry : FContexts) {
    entry.FContext.CloseSocket();
  }
}

void TcpServer::ShutdownAllClientReads() {
  std::lock_guard lock(FLock);
  for (Entry& entry : FContexts) {
    entry.FContext.ShutdownReads();
  }
}

bool TcpServer::WaitUntilNoConnections(Deadline deadline) {
  std::unique_lock lock(FLock);
  ++FDrainWaiters;
  const auto none_left = [this] { return FContexts.empty(); };
  bool drained = true;
  if (deadline) {
    drained = FDrained.wait_until(lock, *deadline, none_left);
  } else {
    FDrained.wait(lock, none_left);
  }
  --FDrainWaiters;
  return drained;
}

std::size_t TcpServer::ConnectionCount() const {
  std::lock_guard lock(FLock);
  return FContexts.size();
}

std::uint64_t TcpServer::AcceptFailureCount() const { return FAcceptFailures.load(); }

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
    FAcceptFailures.fetch_add(1);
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
  // Made before the lock, list node included, so the lock covers only the count and a
  // splice and connection threads never wait for the listener's allocations.
  std::list<Entry> made;
  Entry& entry = made.emplace_back(std::move(client), peer, listener.FBinding);
  entry.FPosition = made.begin();
  {
    std::lock_guard lock(FLock);
    if (FMaxConnections > 0 && FContexts.size() >= static_cast<std::size_t>(FMaxConnections)) {
      return;  // `made` closes the client on return
    }
    FContexts.splice(FContexts.end(), made);
  }
  // The event runs unlocked, so a slow access check never holds up ShutdownAllClients; a
  // shutdown that comes meanwhile reaches the client like any other.
  bool admitted = true;
  if (FOnContextCreated) {
    try {
      FOnContextCreated(entry.FContext);
    } catch (...) {
      admitted = false;
    }
  }
  if (admitted) {
    listener.FAdmitted.push_back(&entry);
    return;
  }
  Forget(entry);
}

void TcpServer::Forget(Entry& entry) {
  std::list<Entry> gone;
  bool drain_waits = false;
  {
    std::lock_guard lock(FLock);
    gone.splice(gone.begin(), FContexts, entry.FPosition);
    drain_waits = FDrainWaiters > 0;
  }
  if (drain_waits) {
    FDrained.notify_all();
  }
  // The client's descriptor closes here, after the context left the list, so no shutdown of
  // ShutdownAllClients can reach a number the system has handed out again.
}

void TcpServer::DispatchAdmitted(Listener& listener) {
  std::vector<Entry*>& admitted = listener.FAdmitted;
  if (admitted.empty()) {
    return;
  }
  Worker* first = nullptr;
  bool more_threads = false;
  {
    std::lock_guard lock(FParkLock);
    // The thread parked longest first: every parked thread keeps getting clients while they
    // come steadily, so none ends at its parking time only to be made again at the next peak.
    const std::size_t handed = std::min(admitted.size(), FParked.size());
    Worker* previous = nullptr;
    for (std::size_t i = 0; i < handed; ++i) {
      Worker* worker = FParked[i];
      worker->FAssigned = admitted[i];
      worker->FWakeNext = nullptr;
      (previous == nullptr ? first : previous->FWakeNext) = worker;
      previous = worker;
    }
    FParked.erase(FParked.begin(), FParked.begin() + static_cast<std::ptrdiff_t>(handed));
    FQueued.insert(FQueued.end(), admitted.begin() + static_cast<std::ptrdiff_t>(handed),
                   admitted.end());
    more_threads = FQueued.size() > FStarting;
  }
  admitted.clear();
  // At most two wake-ups per batch and no thread creation here: each woken thread wakes the
  // next (NextClient), and the keeper makes the threads the queued clients lack, so the
  // listener is back at accept(2) at once.
  if (first != nullptr) {
    first->FSpot.Wake();
  }
  if (more_threads) {
    FKeeperWake.Wake();
  }
}

bool TcpServer::StartWorker() {
  // Under FWorkersLock, which only starting and ending threads and the keeper take, so the
  // thread cannot end before its handle is stored.
  std::lock_guard lock(FWorkersLock);
  try {
    FWorkers.push_back(std::make_unique<Worker>());
  } catch (const std::exception&) {
    return false;
  }
  Worker* worker = FWorkers.back().get();
  worker->FPosition = std::prev(FWorkers.end());
  try {
    worker->FThread =
        Thread::Start([this, worker] { ServeClients(*worker); }, kConnectionStackSize);
  } catch (const std::exception&) {
    FWorkers.erase(worker->FPosition);
    return false;
  }
  return true;
}

void TcpServer::StartWorkersForQueued() {
  while (true) {
    {
      std::lock_guard lock(FParkLock);
      if (FQueued.size() <= FStarting) {
        return;
      }
      ++FStarting;
    }
    if (StartWorker()) {
      continue;
    }
    // No thread for a client (memory, the system's thread limit): the last queued one goes.
    Entry* dropped = nullptr;
    {
      std::lock_guard lock(FParkLock);
      --FStarting;
      if (FQueued.size() > FStarting) {
        dropped = FQueued.back();
        FQueued.pop_back();
      }
    }
    if (dropped != nullptr) {
      Forget(*dropped);
    }
  }
}

void TcpServer::ServeClients(Worker& worker) {
  const ConnectionThreadMark mark;
  Entry* entry = nullptr;
  {
    std::lock_guard lock(FParkLock);
    --FStarting;
    if (!FQueued.empty()) {
      entry = FQueued.front();
      FQueued.pop_front();
    }
  }
  if (entry == nullptr) {
    entry = NextClient(worker);  // a finishing thread took it meanwhile
  }
  for (; entry != nullptr; entry = NextClient(worker)) {
    RunConnection(*entry);
  }
  {
    // The keeper joins this thread, then frees the worker. A waker touches a worker's memory
    // only before the wake it sees (ParkSpot::Wake then only calls the kernel), so nothing
    // reaches a freed one.
    std::lock_guard lock(FWorkersLock);
    FFinished.splice(FFinished.end(), FWorkers, worker.FPosition);
  }
  FKeeperWake.Wake();
}

TcpServer::Entry* TcpServer::NextClient(Worker& worker) {
  {
    std::lock_guard lock(FParkLock);
    if (!FQueued.empty()) {
      Entry* entry = FQueued.front();
      FQueued.pop_front();
      return entry;
    }
    if (FStopping.load() || FParked.size() >= kMaxParked) {
      return nullptr;
    }
    FParked.push_back(&worker);
  }
  if (!worker.FSpot.WaitFor(FParkTime)) {
    std::unique_lock lock(FParkLock);
    const auto found = std::find(FParked.begin(), FParked.end(), &worker);
    if (found != FParked.end()) {
      FParked.erase(found);
      return nullptr;
    }
    // Taken off FParked meanwhile, by the listener or the stop: whoever took it wakes it.
    lock.unlock();
    worker.FSpot.Wait();
  }
  if (Worker* next = std::exchange(worker.FWakeNext, nullptr)) {
    next->FSpot.Wake();
  }
  return std::exchange(worker.FAssigned, nullptr);
}

void TcpServer::RunConnection(Entry& entry) {
  RunEvents(entry.FContext);
  Forget(entry);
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

void TcpServer::Keep() {
  while (true) {
    StartWorkersForQueued();
    std::list<std::unique_ptr<Worker>> finished;
    bool all_ended = false;
    {
      std::lock_guard lock(FWorkersLock);
      finished.splice(finished.end(), FFinished);
      all_ended = FWorkers.empty();
    }
    finished.clear();  // joins, then frees
    if (all_ended && FStopping.load()) {
      // No thread is left to take a queued client, and the listeners have stopped, so
      // StartWorkersForQueued has made a thread for every one that came or dropped it.
      return;
    }
    // A wake that came since the last look is kept, so none is lost.
    FKeeperWake.Wait();
  }
}

}  // namespace wendlock::platform
