// TcpServer: a multi-threaded TCP server. One listener thread per binding accepts clients and
// runs the context-created event; each client then gets a connection thread of its own with a
// small stack (a parked one reused, or a new one that the server's keeper thread starts) that
// runs the secure hook, the connect, execute and disconnect events and, last, the exception
// event with the failure that ended it. The protocols live in the items' handlers.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/connection.h"
#include "platform/park_spot.h"
#include "platform/shutdown_group.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "platform/wake_event.h"

namespace wendlock::platform {

// One accepted client. Made on the listener thread, then used by the connection's thread
// alone; CloseSocket, IsSocketClosed, Group and the address getters may be called from any
// thread while the server holds the context (its events, ShutdownAllClients).
class ServerContext final {
 public:
  ServerContext(Socket&& client, const SocketAddress& peer, const Binding& binding);
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

  // Listener thread in the context-created event, then the connection's thread.
  [[nodiscard]] Connection& Client() { return FClient; }
  // The client's address and source port as accept(2) reported them.
  [[nodiscard]] const std::string& PeerIp() const { return FPeerIp; }
  [[nodiscard]] std::uint16_t PeerPort() const { return FPeerPort; }
  // PeerIp + ":" + PeerPort, the client text of the log lines (IPv6 without brackets).
  [[nodiscard]] const std::string& ClientText() const { return FClientText; }
  // The listening address the client came in on; its family is the connection's family.
  [[nodiscard]] const Binding& GetBinding() const { return FBinding; }

  // Any thread. Shuts down the client socket and every socket that joined the context's
  // group (an outbound connection, a BIND listener), waking the connection's thread from any
  // wait; only that thread closes the descriptors.
  void CloseSocket() noexcept { FGroup.ShutdownAll(); }
  // Any thread. Ends the input of the client and of every socket in the group and lets writes
  // go on (ShutdownGroup::ShutdownReads): a relay passes on what it read and ends.
  void ShutdownReads() noexcept { FGroup.ShutdownReads(); }
  // Any thread. True once CloseSocket ran (or the server shut the client down).
  [[nodiscard]] bool IsSocketClosed() const { return FGroup.IsShutDown(); }
  // The group an item passes to TcpClient and OneConnectionListener, so that CloseSocket and
  // the server's stop also wake a thread that waits on those sockets.
  [[nodiscard]] ShutdownGroup& Group() { return FGroup; }

  // The item's own per-connection state (a request's headers, a user name); connection
  // thread.
  [[nodiscard]] std::any& Data() { return FData; }

 private:
  ShutdownGroup FGroup;  // before FClient, which is a member of it
  Connection FClient;
  std::string FPeerIp;
  std::uint16_t FPeerPort;
  std::string FClientText;
  Binding FBinding;
  std::any FData;
};

// Runs on the listener thread (OnContextCreated) or the connection's thread (the others).
using ContextEvent = std::function<void(ServerContext& context)>;
// Called again while it answers true and the client connection is open.
using ExecuteEvent = std::function<bool(ServerContext& context)>;
using ExceptionEvent = std::function<void(ServerContext& context, const std::exception& failure)>;

// Thread rules: set-up (bindings, limits, events), Activate and Deactivate belong to one
// thread (the main thread) and happen while no other thread uses the server; the events then
// run on the listener and connection threads, many at once, and must be safe for that.
// ShutdownAllClients, ConnectionCount and AcceptFailureCount may be called from any thread.
class TcpServer final {
 public:
  TcpServer();
  // Deactivates first.
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // ---- Set-up, while inactive.
  void AddBinding(Binding binding) { FBindings.push_back(std::move(binding)); }
  void ClearBindings() { FBindings.clear(); }
  [[nodiscard]] const std::vector<Binding>& Bindings() const { return FBindings; }
  // The listen(2) backlog (the item's listen queue).
  void SetListenQueue(int length) { FListenQueue = length; }
  // Above 0: a client accepted while this many connections run is closed at once and no
  // event runs for it. 0 or less: no limit.
  void SetMaxConnections(int count) { FMaxConnections = count; }
  // How long a connection thread waits for its next client (kParkTime unless set).
  void SetParkTime(std::chrono::milliseconds time) { FParkTime = time; }

  // Listener thread, after the client was accepted within the limit and before its thread
  // starts: the access check. An exception drops the client without further events.
  void SetOnContextCreated(ContextEvent event) { FOnContextCreated = std::move(event); }
  // First on the connection's thread, before OnConnect: TLS detection and handshake. An
  // exception ends the connection silently: no further event runs.
  void SetOnSecure(ContextEvent event) { FOnSecure = std::move(event); }
  void SetOnConnect(ContextEvent event) { FOnConnect = std::move(event); }
  void SetOnExecute(ExecuteEvent event) { FOnExecute = std::move(event); }
  // Always runs once OnConnect has been tried, also after a failure.
  void SetOnDisconnect(ContextEvent event) { FOnDisconnect = std::move(event); }
  // After OnDisconnect, with the failure that ended OnConnect, OnExecute or OnDisconnect.
  // Exceptions of the events themselves are discarded.
  void SetOnException(ExceptionEvent event) { FOnException = std::move(event); }

  // ---- Life cycle.
  // Binds and listens on every binding (SO_REUSEADDR, the listen queue as backlog) and starts
  // the listener threads. Throws ESocketError with the system's message ("Address already in
  // use") when a binding fails; nothing is then left open or running.
  void Activate();
  // Stops the listeners, shuts down every client socket and waits, without a time limit,
  // until every connection's events have run and every connection thread (parked ones too)
  // has ended. Nothing when inactive.
  void Deactivate();
  [[nodiscard]] bool IsActive() const { return FActive; }
  // The address listener `index` (in binding order) is bound to, with the port the system
  // chose for port 0. While active. Throws ESocketError.
  [[nodiscard]] SocketAddress BoundAddress(std::size_t index) const;

  // ---- Any thread.
  // Holds the context list's lock while it shuts down every client socket (CloseSocket of
  // each context); the connection threads then end by themselves. Does not wait for them.
  void ShutdownAllClients();
  // Ends the input of every client and of what joined its group (ServerContext::ShutdownReads)
  // under the context list's lock; writes go on. Does not wait.
  void ShutdownAllClientReads();
  // Waits until no connection is left or `deadline` passes; true when none is left.
  [[nodiscard]] bool WaitUntilNoConnections(Deadline deadline);
  [[nodiscard]] std::size_t ConnectionCount() const;
  // accept(2) failures that made a listener back off (descriptors or memory ran out).
  [[nodiscard]] std::uint64_t AcceptFailureCount() const;

  // A connection thread that has served its client waits this long for the next one before
  // it ends, so a steady stream of clients costs no thread creation, while the thread count
  // of an idle server soon returns to its start.
  static constexpr std::chrono::milliseconds kParkTime{100};
  // At most this many connection threads wait for clients at once; more end at once.
  static constexpr std::size_t kMaxParked = 64;

 private:
  struct Listener;
  struct Entry;
  struct Worker;

  void ListenLoop(Listener& listener);
  void AcceptQueued(Listener& listener);
  // False when the queue is empty or the listener backed off.
  bool AcceptOne(Listener& listener);
  // Lists the client and runs the context-created event; an admitted client joins
  // listener.FAdmitted. Listener thread.
  void Admit(Listener& listener, Socket&& client, const SocketAddress& peer);
  // Hands listener.FAdmitted to parked connection threads, waking the first of them (each
  // woken one wakes the next); the clients left over wait in FQueued for the keeper's new
  // threads or a thread that finishes. Listener thread.
  void DispatchAdmitted(Listener& listener);
  // Starts a connection thread that takes its first client from FQueued; false when no
  // thread could be made. Keeper thread.
  [[nodiscard]] bool StartWorker();
  // Starts threads while FQueued holds more clients than threads are starting; a client for
  // whom no thread can be made is dropped. Keeper thread.
  void StartWorkersForQueued();
  // Takes the client out of the list and closes it. Any thread that owns `entry`.
  void Forget(Entry& entry);
  void ServeClients(Worker& worker);
  // The next client of a connection thread: a queued one at once, else one the listener hands
  // it while it is parked (null once its parking time passes or the server stops).
  // Connection thread.
  [[nodiscard]] Entry* NextClient(Worker& worker);
  void RunConnection(Entry& entry);
  void RunEvents(ServerContext& context);
  // The keeper thread: starts connection threads for queued clients and joins ended ones.
  void Keep();
  void StopListeners();
  void StopKeeper();

  std::vector<Binding> FBindings;
  int FListenQueue = 15;
  int FMaxConnections = 0;
  std::chrono::milliseconds FParkTime = kParkTime;
  ContextEvent FOnContextCreated;
  ContextEvent FOnSecure;
  ContextEvent FOnConnect;
  ExecuteEvent FOnExecute;
  ContextEvent FOnDisconnect;
  ExceptionEvent FOnException;
  bool FActive = false;
  std::unique_ptr<WakeEvent> FStop;
  std::atomic<std::uint64_t> FAcceptFailures{0};
  // Set by StopKeeper under FParkLock; read under it, or alone.
  std::atomic<bool> FStopping{false};
  // The keeper's: clients are queued beyond the threads starting, a thread ended, the server
  // stops.
  ParkSpot FKeeperWake;

  // Three locks, each held only for a few pointer moves and never one inside another, so
  // that the listener and the connection threads seldom meet on one:
  // FLock guards FContexts and FDrainWaiters (the listener adds, connection threads remove).
  mutable std::mutex FLock;
  std::condition_variable FDrained;  // a connection left the list while a drain waits
  // Threads in WaitUntilNoConnections, which every finished connection then wakes.
  int FDrainWaiters = 0;
  // FParkLock guards FParked, FQueued and FStarting (connection threads park and take queued
  // clients, the listener hands clients out, the keeper counts the threads it starts).
  std::mutex FParkLock;
  // FWorkersLock guards FWorkers and FFinished (thread start and end, the keeper).
  std::mutex FWorkersLock;
  // Threads last: every one of them is joined before what it uses goes away.
  std::list<Entry> FContexts;
  // Parked connection threads in the order they parked (at most kMaxParked). Empty while
  // FQueued holds a client.
  std::vector<Worker*> FParked;
  // Admitted clients that found no parked thread, for the next thread that starts or finishes.
  std::deque<Entry*> FQueued;
  // Threads the keeper started that have not yet looked at FQueued.
  std::size_t FStarting = 0;
  std::list<std::unique_ptr<Worker>> FWorkers;
  // Ended threads the reaper has yet to join.
  std::list<std::unique_ptr<Worker>> FFinished;
  std::vector<std::unique_ptr<Listener>> FListeners;
  Thread FKeeper;
};

}  // namespace wendlock::platform
