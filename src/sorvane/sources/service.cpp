// The local-source registry and the metadata read.
//
// A read runs without the engine lock: its snapshot (the source's consent
// fingerprint and the pairing) is taken first and compared afterwards, so an
// approval, disconnect, re-pairing or key rotation during the read discards it.
#include "sorvane/sources/service.h"

#include <algorithm>

#include "sorvane/core/ids.h"
#include "sorvane/engine/lifecycle.h"
#include "sorvane/messages/service.h"
#include "sorvane/messages/titles.h"
#include "sorvane/sources/native_error.h"
#include "sorvane/sources/reader.h"

namespace sorvane {
namespace {

constexpr auto kReadTimeout = std::chrono::seconds(5);
// Reads of one source that may run at once: two may overlap (a browser and
// the owner's command); a browser looping on the endpoint gets no more.
constexpr int kReadsPerSource = 2;

const char* kUnknown = "unknown local source";
const char* kPairFirst = "pair this Mac before requesting a local source";
const char* kRequestFirst = "request this source in Connections before approving it locally";
const char* kReviewChanged = "source review changed; review it locally again";
const char* kNoPath = "this source does not accept a filesystem path";
const char* kNotApproved = "approve this source locally before reading metadata";
const char* kChangedDuringRead = "source approval changed during the read";
const char* kReadsBusy = "two metadata reads of this source are already running; retry when one finishes";
const char* kGenericFailure = "Native metadata is unavailable; retry on this Mac.";
const char* kMessagesUnreadable =
    "Messages cannot be read. Check the local database and grant the sorvane or its terminal Full Disk Access, then "
    "retry.";
const char* kMessagesUnavailable = "Messages metadata is unavailable; check Full Disk Access on this Mac";

NativeSource* FindSource(State& s, const std::string& id) {
  for (auto& r : s.native_sources)
    if (r.id == id) return &r;
  return nullptr;
}

const NativeSource* FindSource(const State& s, const std::string& id) {
  for (const auto& r : s.native_sources)
    if (r.id == id) return &r;
  return nullptr;
}

Result<NativeMetadataResult> DefaultNativeRead(const std::string& osascript, const ContextPtr& ctx,
                                               const std::string& id, const std::string& path) {
  return sources::ReadNativeMetadata(ctx, osascript, id, path);
}

}  // namespace

std::string SourceConsent(const NativeSource* r) {
  if (!r) return "";
  return HashWorkflow(std::vector<json::Raw>{json::ToRaw(r->id), json::ToRaw(r->path), json::ToRaw(r->requested_at),
                                             json::ToRaw(r->approved_at)});
}

SourcesService::SourcesService(Engine& engine, MessagesService& messages, SourcesDeps deps,
                               std::function<void(Engine::Locked&)> contacts_revoked)
    : engine_(engine),
      messages_(messages),
      native_read_(deps.native_read ? std::move(deps.native_read)
                                    : NativeReadFn([osascript = engine.platform().osascript](
                                                       const ContextPtr& ctx, const std::string& id,
                                                       const std::string& path) {
                                        return DefaultNativeRead(osascript, ctx, id, path);
                                      })),
      messages_read_(deps.messages_read ? std::move(deps.messages_read)
                                        : MessagesTitlesFn([sqlite3 = engine.platform().sqlite3](
                                                               const ContextPtr& ctx, const std::string& database) {
                                            return messages::ReadMessageTitles(ctx, sqlite3, database);
                                          })),
      contacts_revoked_(std::move(contacts_revoked)) {}

NativeSourceStatus SourcesService::SourceStatus(const Engine::Locked& l, const std::string& id) const {
  NativeSourceStatus st;
  st.id = id;
  st.name = std::string(SourceName(id));
  st.state = "disconnected";
  const NativeSource* r = FindSource(l.state(), id);
  if (r) {
    st.requested_at = r->requested_at;
    st.approved_at = r->approved_at;
    st.last_read_at = r->last_read_at;
    if (r->requested_at) {
      st.state = "awaiting_approval";
      st.approval_command = "orlundy-sorvane sources approve " + id;
      if (id == "obsidian") st.approval_command += " /absolute/path/to/your/vault";
    }
    if (r->approved_at) {
      st.state = "connected";
      st.enabled = true;
      st.approval_command.clear();
    }
  }
  const bool error_shown = r && !r->error_state.empty();
  if (error_shown) {
    st.state = r->error_state;
    st.error = r->error;
  }
  // An enrolled Messages database enables the row by itself, and connects
  // it unless a failed read is shown; the approval still asked for stays
  // beside that error.
  if (id == "messages" && l.state().messages) {
    st.enabled = true;
    if (!error_shown) {
      st.state = "connected";
      st.approval_command.clear();
    }
  }
  return st;
}

Result<json::List<NativeSourceStatus>> SourcesService::SourceStatuses(const Callers& callers) {
  auto l = engine_.Lock();
  SORVANE_TRY(engine_.CheckCaller(l, callers));
  auto rows = json::List<NativeSourceStatus>::Empty();
  for (auto id : kSourceOrder) rows.push_back(SourceStatus(l, std::string(id)));
  return json::Clone(rows);
}

Result<NativeSourceStatus> SourcesService::RequestSource(const std::string& id, const Callers& callers) {
  if (!SourceKnown(id)) return Err(kUnknown);
  auto l = engine_.Lock();
  SORVANE_TRY(engine_.CheckCaller(l, callers));
  if (!l.state().pairing) return Err(kPairFirst);
  if (!FindSource(l.state(), id)) {
    NativeSource r;
    r.id = id;
    r.requested_at = l.now();
    l.state().native_sources.push_back(r);
    SORVANE_TRY(l.Save());
  }
  return json::Clone(SourceStatus(l, id));
}

Result<json::Object> SourcesService::SourceReview(const Engine::Locked& l, const std::string& id) const {
  const NativeSource* r = SourceKnown(id) ? FindSource(l.state(), id) : nullptr;
  if (!r || !r->requested_at || !l.state().pairing) return Err(kRequestFirst);
  const Pairing& p = *l.state().pairing;
  json::Object review;
  review["app_origin"] = json::ToRaw(p.origin);
  review["device_id"] = json::ToRaw(p.device_id);
  review["name"] = json::ToRaw(std::string(SourceName(id)));
  review["owner_id"] = json::ToRaw(p.user_id);
  review["requested_at"] = json::ToRaw(*r->requested_at);
  review["scope"] = json::ToRaw(std::string(id == "messages"
                                                ? "conversation metadata only; message bodies require messages "
                                                  "allow CHAT_GUID"
                                                : "bounded metadata only; no record bodies or cloud upload"));
  review["source_id"] = json::ToRaw(id);
  review["fingerprint"] = json::ToRaw(HashWorkflow(review));
  return review;
}

Result<json::Object> SourcesService::SourceApproval(const std::string& id) {
  auto l = engine_.Lock();
  return SourceReview(l, id);
}

Result<NativeSourceStatus> SourcesService::ApproveSource(const ContextPtr& ctx, const std::string& id,
                                                         const std::string& fingerprint, const std::string& path) {
  if (!SourceKnown(id)) return Err(kUnknown);
  // The vault is examined before the lock: a slow or vanished volume must
  // not hold up the whole service.
  std::string vault;
  if (id == "obsidian") {
    auto selected = sources::SelectedVault(path);
    if (!selected.ok()) return selected.error();
    vault = std::move(selected.value());
  } else if (!path.empty()) {
    return Err(kNoPath);
  }
  {
    auto l = engine_.Lock();
    auto review = SourceReview(l, id);
    if (!review.ok() || fingerprint.empty() || review->at("fingerprint").text != json::ToRaw(fingerprint).text)
      return Err(kReviewChanged);
    NativeSource* r = FindSource(l.state(), id);
    r->approved_at = l.now();
    r->path = vault;
    r->error_state.clear();
    r->error.clear();
    SORVANE_TRY(l.Save());
  }
  // The first read's outcome lands on the source's row.
  (void)SourceMetadata(ctx, id, {});
  auto l = engine_.Lock();
  return json::Clone(SourceStatus(l, id));
}

Status SourcesService::DisconnectSource(const std::string& id, const Callers& callers) {
  if (!SourceKnown(id)) return Err(kUnknown);
  auto l = engine_.Lock();
  SORVANE_TRY(engine_.CheckCaller(l, callers));
  if (id == "messages") {
    ForgetMessages(l.state());
  } else {
    auto& items = l.state().native_sources.items();
    items.erase(std::remove_if(items.begin(), items.end(), [&](const NativeSource& r) { return r.id == id; }),
                items.end());
  }
  if (id == "apple-contacts" && contacts_revoked_) contacts_revoked_(l);
  return l.Save();
}

Result<NativeMetadataResult> SourcesService::SourceMetadata(const ContextPtr& ctx, const std::string& id,
                                                            const Callers& callers) {
  std::optional<NativeSource> record;
  std::optional<Pairing> pairing;
  std::optional<MessageSource> enrolled;
  {
    auto l = engine_.Lock();
    SORVANE_TRY(engine_.CheckCaller(l, callers));
    if (!SourceKnown(id) || !SourceStatus(l, id).enabled) return Err(kNotApproved);
    if (reading_[id] >= kReadsPerSource) return Err(kReadsBusy);
    reading_[id]++;
    record = CopyOf(FindSource(l.state(), id));
    pairing = CopyOf(l.state().pairing ? &*l.state().pairing : nullptr);
    if (id == "messages") enrolled = CopyOf(l.state().messages ? &*l.state().messages : nullptr);
  }

  auto deadline = Context::WithTimeout(ctx, kReadTimeout);
  Result<NativeMetadataResult> read = Err(kGenericFailure);
  // Read before any enrolment, "messages" enrols the default database once
  // the read succeeds.
  std::optional<MessageSource> prepared;
  if (id == "messages") {
    if (enrolled) {
      read = messages_read_(deadline, enrolled->database);
    } else {
      auto source = messages_.PrepareSource(deadline, "");
      if (source.ok()) {
        read = messages_read_(deadline, source->database);
        prepared = std::move(source.value());
      } else {
        read = source.error();
      }
    }
    if (!read.ok()) read = NativeReadError(kReadPermissionRequired, kMessagesUnreadable);
  } else {
    read = native_read_(deadline, id, record ? record->path : "");
  }
  if (read.ok()) {
    auto valid = sources::ValidateMetadata(read.value());
    if (!valid.ok()) read = valid.error();
  }
  deadline->Cancel();

  auto l = engine_.Lock();
  if (--reading_[id] == 0) reading_.erase(id);
  SORVANE_TRY(engine_.CheckCaller(l, callers));
  NativeSource* current = FindSource(l.state(), id);
  const Pairing* now_paired = l.state().pairing ? &*l.state().pairing : nullptr;
  const MessageSource* now_enrolled = l.state().messages ? &*l.state().messages : nullptr;
  if (SourceConsent(current) != SourceConsent(record ? &*record : nullptr) ||
      HashWorkflow(CopyOf(now_paired)) != HashWorkflow(pairing) ||
      (id == "messages" && HashWorkflow(CopyOf(now_enrolled)) != HashWorkflow(enrolled)))
    return Err(kChangedDuringRead);
  // A browser that went away ended the read: that says nothing about the
  // source, so its row keeps what it showed.
  if (!read.ok() && ctx && ctx->Cancelled()) return read.error();
  if (read.ok() && prepared) l.state().messages = std::move(prepared);
  // The error shown on the row is what the caller gets (kept aside: the save
  // lets the lock go while the file is written).
  std::string shown = kMessagesUnavailable;
  if (current) {
    current->error_state.clear();
    current->error.clear();
    if (read.ok()) {
      current->last_read_at = l.now();
    } else {
      std::string state = NativeReadState(read.error());
      current->error_state = state.empty() ? kReadUnavailable : state;
      current->error = state.empty() ? kGenericFailure : read.error().text();
      shown = current->error;
    }
  }
  if (current || (read.ok() && prepared)) SORVANE_TRY(l.Save());
  if (!read.ok()) return Err(shown);
  NativeMetadataResult out = std::move(read.value());
  out.source_id = id;
  out.read_at = l.now();
  return out;
}

}  // namespace sorvane
