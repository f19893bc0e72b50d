#pragma once
// The wiring: the engine kernel and every subsystem service, built together.
// Members are destroyed in reverse order, so the services that report to the
// kernel go before it. Adding a subsystem adds one member, one initializer and
// its lines in StopAll and Close.
#include <memory>

#include "sorvane/contacts/service.h"
#include "sorvane/engine/engine.h"
#include "sorvane/health/service.h"
#include "sorvane/messages/service.h"
#include "sorvane/owner/service.h"
#include "sorvane/runs/service.h"
#include "sorvane/sessions/service.h"
#include "sorvane/sources/service.h"
#include "sorvane/workflows/service.h"

namespace sorvane {

// Everything the service takes from outside, fixed at construction (tests
// give their own clock, cloud, platform and readers).
struct ServiceDeps {
  EngineDeps engine;
  RunsDeps runs;
  SessionsDeps sessions;
  SourcesDeps sources;
  ContactsDeps contacts;
  WorkflowsDeps workflows;
  HealthDeps health;
};

class Service {
 public:
  static Result<std::unique_ptr<Service>> New(Store store, ServiceDeps deps = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Engine& engine() { return *engine_; }

 private:
  Service(std::unique_ptr<Engine> engine, ServiceDeps deps);
  // Revocation: live work of every subsystem stops, requests are withdrawn.
  void StopAll(Engine::Locked& l);
  // The service stops: live work ends and is marked interrupted.
  void Close(Engine::Locked& l);

  std::unique_ptr<Engine> engine_;  // built first, destroyed last

 public:
  RunsService runs;
  SessionsService sessions;
  MessagesService messages;
  SourcesService sources;
  ContactsService contacts;
  WorkflowsService workflows;
  HealthService health;
  // Asks every service above; built last.
  OwnerService owner;
};

}  // namespace sorvane
