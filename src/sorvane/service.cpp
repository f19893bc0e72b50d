#include "sorvane/service.h"

namespace sorvane {

Result<std::unique_ptr<Service>> Service::New(Store store, ServiceDeps deps) {
  auto engine = Engine::New(std::move(store), std::move(deps.engine));
  if (!engine.ok()) return engine.error();
  return std::unique_ptr<Service>(new Service(std::move(engine.value()), std::move(deps)));
}

Service::Service(std::unique_ptr<Engine> engine, ServiceDeps deps)
    : engine_(std::move(engine)),
      runs(*engine_, std::move(deps.runs)),
      sessions(*engine_, runs, std::move(deps.sessions)),
      messages(*engine_),
      sources(*engine_, messages, std::move(deps.sources), [this](Engine::Locked& l) { contacts.RevokeConnection(l); }),
      contacts(*engine_, std::move(deps.contacts)),
      workflows(*engine_, runs, std::move(deps.workflows)),
      health(*engine_, std::move(deps.health)),
      owner(*engine_, {runs, workflows, sessions, sources, health, contacts}) {
  engine_->SetLiveWork({[this](Engine::Locked& l) { StopAll(l); }, [this](Engine::Locked& l) { Close(l); },
                        [this](const Engine::Locked& l) { return runs.LiveRuns(l); },
                        [this](Engine::Locked& l) { contacts.CancelReads(l); }});
}

Service::~Service() {
  // Nothing may reach a service once it starts going.
  engine_->SetLiveWork({});
}

void Service::StopAll(Engine::Locked& l) {
  // Recipes stop generating runs first, then the runs themselves stop. The
  // consents themselves are forgotten by ForgetConsents, before this runs;
  // here only the live reads of them end.
  workflows.StopAll(l);
  runs.StopAll(l);
  health.Close(l);
  contacts.StopAll(l);
}

void Service::Close(Engine::Locked& l) {
  health.Close(l);
  runs.Close(l);
  contacts.Close(l);
}

}  // namespace sorvane
