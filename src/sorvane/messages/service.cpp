// The Messages connection over the engine kernel.
#include "sorvane/messages/service.h"

#include "sorvane/core/ids.h"
#include "sorvane/engine/lifecycle.h"
#include "sorvane/messages/pages.h"
#include "sorvane/messages/query.h"

namespace sorvane {

const char* const kMessagesNotConnected = "Connect Messages locally before reading conversations";
const char* const kMessagesChangedDuringRead = "Messages connection changed during the read; reconnect and retry";

namespace {

const char* kPairingChangedDuringEnroll = "Pairing changed during Messages enrollment; retry locally";
const char* kEnrollmentChanged = "Messages enrollment changed";
const char* kTooManyAllowed = "at most 32 conversations can be allowed";
const char* kNotAllowed = "Allow this conversation locally before reading its messages";

bool Allowed(const MessageSource& source, const std::string& guid) {
  for (const auto& g : source.allowed_chats)
    if (g == guid) return true;
  return false;
}

}  // namespace

std::string PairingFingerprint(const State& s) { return HashWorkflow(s.pairing); }

MessagesService::MessagesService(Engine& engine)
    : engine_(engine),
      sqlite3_(engine.platform().sqlite3),
      default_database_(engine.platform().messages_database) {}

Result<std::string> MessagesService::DefaultDatabase() const {
  if (!default_database_.empty()) return default_database_;
  return messages::DefaultMessagesDatabase();
}

Result<MessageSource> MessagesService::PrepareSource(const ContextPtr& ctx, const std::string& path) const {
  std::string chosen = path;
  if (chosen.empty()) {
    auto def = DefaultDatabase();
    if (!def.ok()) return def.error();
    chosen = def.value();
  }
  return messages::PrepareMessageSource(ctx, sqlite3_, chosen);
}

Status MessagesService::Enroll(const ContextPtr& ctx, const std::string& path) {
  std::string pairing;
  {
    auto l = engine_.Lock();
    pairing = PairingFingerprint(l.state());
  }
  auto prepared = PrepareSource(ctx, path);
  if (!prepared.ok()) return prepared.error();
  auto l = engine_.Lock();
  if (PairingFingerprint(l.state()) != pairing) return Err(kPairingChangedDuringEnroll);
  l.state().messages = std::move(prepared.value());
  return l.Save();
}

Result<MessageBindingSnapshot> MessagesService::Binding(const Engine::Locked& l, const Callers& callers) const {
  SORVANE_TRY(engine_.CheckCaller(l, callers));
  if (!l.state().messages) return Err(kMessagesNotConnected);
  MessageBindingSnapshot b;
  b.source = json::Clone(*l.state().messages);
  b.callers = callers;
  b.pairing = PairingFingerprint(l.state());
  return b;
}

Result<MessageBindingSnapshot> MessagesService::Binding(const Callers& callers) {
  auto l = engine_.Lock();
  return Binding(l, callers);
}

bool MessagesService::Current(const Engine::Locked& l, const MessageBindingSnapshot& b) const {
  return engine_.CheckCaller(l, b.callers).ok() && !l.closing() && l.state().messages &&
         HashWorkflow(*l.state().messages) == HashWorkflow(b.source) && PairingFingerprint(l.state()) == b.pairing;
}

Status MessagesService::BindingCurrent(const MessageBindingSnapshot& b) {
  auto l = engine_.Lock();
  if (!Current(l, b)) return Err(kMessagesChangedDuringRead);
  return {};
}

Status MessagesService::AllowChat(const ContextPtr& ctx, const std::string& guid) {
  if (!messages::ValidChatGuid(guid)) return Err(messages::kInvalidChatGuid);
  auto b = Binding(Callers{});
  if (!b.ok()) return b.error();
  SORVANE_TRY(messages::FindMessageChat(ctx, sqlite3_, b->source.database, guid));
  auto l = engine_.Lock();
  if (!engine_.CheckCaller(l, b->callers).ok() || PairingFingerprint(l.state()) != b->pairing ||
      !l.state().messages || HashWorkflow(*l.state().messages) != HashWorkflow(b->source))
    return Err(kEnrollmentChanged);
  MessageSource& source = *l.state().messages;
  if (Allowed(source, guid)) return {};
  if (source.allowed_chats.size() >= messages::kAllowedChatsMax) return Err(kTooManyAllowed);
  source.allowed_chats.push_back(guid);
  return l.Save();
}

Status MessagesService::Forget(const Callers& callers) {
  auto l = engine_.Lock();
  SORVANE_TRY(engine_.CheckCaller(l, callers));
  ForgetMessages(l.state());
  return l.Save();
}

Result<MessagesStatus> MessagesService::StatusForSource(const ContextPtr& ctx, const MessageSource& source) const {
  return messages::MessagesStatusForSource(ctx, sqlite3_, source);
}

Result<MessagesStatus> MessagesService::ConnectionStatus(const ContextPtr& ctx, const Callers& callers) {
  Result<MessageBindingSnapshot> b = Err(kMessagesNotConnected);
  {
    auto l = engine_.Lock();
    b = Binding(l, callers);
    if (!b.ok() && !l.state().messages) return MessagesStatus{};
  }
  if (!b.ok()) return b.error();
  auto status = StatusForSource(ctx, b->source);
  if (!status.ok()) return status.error();
  SORVANE_TRY(BindingCurrent(b.value()));
  return status;
}

Result<MessageHistoryPage> MessagesService::Page(const ContextPtr& ctx, const Callers& callers,
                                                 const std::string& chat, const std::string& search,
                                                 int64_t before) {
  auto page_ctx = Context::WithTimeout(ctx ? ctx : Context::Background(), messages::kPageTimeLimit);
  auto b = Binding(callers);
  if (!b.ok()) return b.error();
  if (!Allowed(b->source, chat)) return Err(kNotAllowed);
  if (!messages::ValidHistoryFilter(search, before)) return Err(messages::kInvalidHistoryFilter);
  auto page = messages::ReadMessagesPage(page_ctx, sqlite3_, b->source.database, chat, search, before);
  page_ctx->Cancel();
  if (!page.ok()) return page.error();
  SORVANE_TRY(BindingCurrent(b.value()));
  return page;
}

Result<std::vector<NativeMessage>> MessagesService::History(const ContextPtr& ctx, const Callers& callers,
                                                            const std::string& chat, const std::string& search,
                                                            int64_t before) {
  auto page = Page(ctx, callers, chat, search, before);
  if (!page.ok()) return page.error();
  return std::move(page->messages);
}

Result<MessageChatReview> MessagesService::ReviewChat(const ContextPtr& ctx, const std::string& guid) {
  if (!messages::ValidChatGuid(guid)) return Err(messages::kInvalidChatGuid);
  auto b = Binding(Callers{});
  if (!b.ok()) return b.error();
  auto chat = messages::ReviewMessageChat(ctx, sqlite3_, b->source.database, guid);
  if (!chat.ok()) return chat.error();
  SORVANE_TRY(BindingCurrent(b.value()));
  return MessageChatReview{std::move(chat->guid), std::move(chat->name), std::move(chat->participants)};
}

}  // namespace sorvane
