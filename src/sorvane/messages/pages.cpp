#include "sorvane/messages/pages.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <tuple>

#include "sorvane/core/ids.h"
#include "sorvane/messages/archive.h"
#include "sorvane/messages/query.h"
#include "sorvane/messages/summary.h"
#include "sorvane/platform/platform.h"
#include "sorvane/core/utf8.h"

namespace sorvane::messages {

const char* const kInvalidChatGuid = "invalid conversation GUID";
const char* const kChatNotFound = "conversation was not found";
const char* const kInvalidHistoryFilter = "invalid history filter";

namespace {

constexpr int64_t kAppleEpoch = 978307200;  // 2001-01-01T00:00:00Z
constexpr int64_t kHiddenKindFirst = 2000;
constexpr int64_t kHiddenKindLast = 3999;

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool Has(const ColumnSet& columns, std::string_view name) { return columns.count(LowerAscii(name)) > 0; }

// The sent time: Apple's dates count from 2001, in seconds on older systems
// and in nanoseconds on newer ones. The threshold is written as two
// comparisons because abs() of the smallest integer is an error in SQLite.
const char* kSentAt =
    "case when m.date is null then '' else coalesce(strftime('%Y-%m-%dT%H:%M:%SZ', "
    "(case when m.date > 1000000000000 or m.date < -1000000000000 then m.date / 1000000000 else m.date end)"
    " + 978307200, 'unixepoch'), '') end";

// A date value in seconds: values beyond the threshold are nanoseconds.
std::string Seconds(const std::string& date) {
  return "(case when " + date + " > 1000000000000 or " + date + " < -1000000000000 then " + date +
         " / 1000000000 else " + date + " end)";
}

// Messages writes U+FFFC where an attachment sits in the text.
bool OnlyAttachmentMarks(std::string_view text) {
  constexpr std::string_view kMark = "\xEF\xBF\xBC";
  if (text.empty() || text.size() % kMark.size() != 0) return false;
  for (size_t i = 0; i < text.size(); i += kMark.size()) {
    if (text.substr(i, kMark.size()) != kMark) return false;
  }
  return true;
}

// "message", "bp" or "p:" and 1 to 8 digits.
bool ValidPart(std::string_view part) {
  if (part == "message" || part == "bp") return true;
  if (part.size() < 3 || part.size() > 10 || part.substr(0, 2) != "p:") return false;
  for (char c : part.substr(2)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> LiteralList(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) {
    auto lit = SqlLiteral(v);
    if (!lit.ok()) return lit.error();
    if (!out.empty()) out += ", ";
    out += lit.value();
  }
  return out;
}

// The text of one history row once its body, edit and retraction are taken
// into account.
NativeMessage SettleRow(MessageArchiveRow& row) {
  NativeMessage m;
  m.id = row.id;
  m.guid = std::move(row.guid);
  m.text = std::move(row.text);
  m.sender = std::move(row.sender);
  m.from_me = row.from_me;
  m.sent_at = std::move(row.sent_at);
  m.attachments = row.attachments;
  m.edited = row.edited;
  m.retracted = row.retracted;
  if (row.retracted > 0) {
    m.text.clear();
    return m;
  }
  // Unsending keeps the row but takes its text and body away; the edit date
  // and the summary's list of unsent parts are what remain of it.
  if (row.edited > 0 && !row.summary.empty() && row.body.empty()) {
    auto info = DecodeHex(row.summary);
    if (info && SummaryRecordsUnsentParts(*info)) {
      m.text.clear();
      m.retracted = row.edited;
      return m;
    }
  }
  if (m.text.empty() || row.edited > 0) {
    auto bytes = DecodeHex(row.body);
    if (bytes && !bytes->empty()) {
      auto decoded = DecodeMessageArchive(*bytes);
      if (decoded) {
        m.text = std::move(*decoded);
      } else {
        m.text.clear();
        m.rich_text_unavailable = 1;
      }
    } else if (row.edited > 0) {
      // The plain text of an edited message is its first version.
      m.text.clear();
      m.rich_text_unavailable = 1;
    }
  }
  // A message that is only attachments has no text of its own.
  if (OnlyAttachmentMarks(m.text)) m.text.clear();
  return m;
}

struct ReactionKey {
  std::string target, part, sender;
  bool operator<(const ReactionKey& o) const {
    return std::tie(target, part, sender) < std::tie(o.target, o.part, o.sender);
  }
};
struct ReactionState {
  std::string emoji;
  bool mine = false;
};

// Replays the reaction rows (oldest first) into each target's current
// reactions, grouped by part and emoji. A row names its target by its index
// in `target_list`; `targets` maps each target to its message on the page.
void ReplayReactions(const std::vector<MessageReactionRow>& rows, const std::vector<std::string>& target_list,
                     const std::map<std::string, size_t>& targets, std::vector<NativeMessage>& messages) {
  std::map<ReactionKey, ReactionState> state;
  for (const auto& row : rows) {
    if (row.target < 0 || static_cast<size_t>(row.target) >= target_list.size() || !ValidPart(row.part)) continue;
    const std::string& target = target_list[static_cast<size_t>(row.target)];
    bool removal = row.kind >= 3000 && row.kind <= 3006;
    int64_t kind = removal ? row.kind - 1000 : row.kind;
    std::string custom;
    if (kind == 2006) {
      auto bytes = DecodeHex(row.emoji);
      if (!bytes) continue;
      custom = std::move(*bytes);
    }
    std::string emoji = ReactionEmoji(kind, custom);
    if (emoji.empty()) continue;
    if (row.sender == 0 && row.from_me == 0) continue;
    ReactionKey key{target, row.part, row.from_me != 0 ? "self" : std::to_string(row.sender)};
    if (removal) {
      auto it = state.find(key);
      if (it != state.end() && it->second.emoji == emoji) state.erase(it);
    } else {
      state[key] = ReactionState{emoji, row.from_me != 0};
    }
  }
  // Target, then part and emoji joined by NUL: byte order sorts by part and
  // then by emoji.
  std::map<std::string, std::map<std::string, MessageReaction>> groups;
  for (const auto& [key, st] : state) {
    std::string order = key.part;
    order.push_back('\0');
    order += st.emoji;
    MessageReaction& r = groups[key.target][order];
    r.part = key.part;
    r.emoji = st.emoji;
    r.count++;
    r.from_me = r.from_me || st.mine;
  }
  for (auto& [target, byPart] : groups) {
    auto& reactions = messages[targets.at(target)].reactions;
    for (auto& [order, r] : byPart) reactions.push_back(std::move(r));
  }
}

}  // namespace

Result<std::string> DefaultMessagesDatabase() {
  auto home = HomeDir();
  if (!home.ok() || home.value().empty() || home.value()[0] != '/')
    return Err("cannot resolve the local home directory");
  std::string dir = home.value();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir == "/") dir.clear();
  return dir + "/Library/Messages/chat.db";
}

Result<MessageSource> PrepareMessageSource(const ContextPtr& ctx, const std::string& sqlite3, const std::string& path) {
  std::string chosen = path;
  if (chosen.empty()) {
    auto def = DefaultMessagesDatabase();
    if (!def.ok()) return def.error();
    chosen = def.value();
  }
  if (chosen[0] != '/') return Err("Messages database must be an absolute local path");
  if (chosen.find('\0') != std::string::npos) return Err("Messages database is unavailable");
  char* real = realpath(chosen.c_str(), nullptr);
  if (!real) return Err("Messages database is unavailable");
  std::string resolved(real);
  free(real);
  struct stat st {};
  if (stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Err("Messages database must be a regular local file");
  std::vector<MessageIDRow> rows;
  auto probe = MessageQuery(ctx, sqlite3, resolved, "select ROWID from chat limit 1", rows);
  if (!probe.ok()) return probe.error();
  MessageSource source;
  source.database = resolved;
  source.generation = NewID();
  return source;
}

bool ValidChatGuid(std::string_view guid) {
  return !guid.empty() && guid.size() <= kChatGuidMaxBytes && guid.find('\0') == std::string_view::npos;
}

Status FindMessageChat(const ContextPtr& ctx, const std::string& sqlite3, const std::string& database,
                       const std::string& guid) {
  if (!ValidChatGuid(guid)) return Err(kInvalidChatGuid);
  auto lit = SqlLiteral(guid);
  if (!lit.ok()) return Err(kInvalidChatGuid);
  std::vector<MessageIDRow> rows;
  auto st = MessageQuery(ctx, sqlite3, database, "select ROWID from chat where guid=" + lit.value() + " limit 1", rows);
  if (!st.ok()) return st;
  if (rows.size() != 1) return Err(kChatNotFound);
  return {};
}

namespace {

// The columns of a listed chat `c`, its participants cut to `participants`
// characters.
std::string ChatColumns(int participants) {
  return "select c.ROWID as id, c.guid as guid, "
         "substr(case when coalesce(c.display_name, '') <> '' then c.display_name "
         "else coalesce(c.chat_identifier, '') end, 1, 120) as name, "
         "coalesce((select substr(group_concat(h.id, ', '), 1, " +
         std::to_string(participants) +
         ") from chat_handle_join ch "
         "join handle h on h.ROWID = ch.handle_id where ch.chat_id = c.ROWID), '') as participants, "
         "(select count(*) from chat_message_join cm where cm.chat_id = c.ROWID) as count ";
}

}  // namespace

Result<std::string> ChatListingQuery(const std::vector<std::string>& allowed, const ColumnSet& join_columns) {
  // The date of each chat's last message: the join table keeps a copy of
  // every message's date, and Apple's index on (chat_id, message_date,
  // message_id) answers the largest one with a single seek per chat. Older
  // databases without the copy read the messages' own dates.
  std::string last = Has(join_columns, "message_date")
                         ? "(select max(j.message_date) from chat_message_join j where j.chat_id = chat.ROWID)"
                         : "(select max(m.date) from chat_message_join j join message m on m.ROWID = j.message_id "
                           "where j.chat_id = chat.ROWID)";
  std::string q = "with raw(rid, d) as (select ROWID, " + last + " from chat), "
                  "last(rid, at) as (select rid, " + Seconds("d") + " from raw), "
                  "recent(rid) as (select rid from last order by at is null, at desc, rid desc limit " +
                  std::to_string(kRecentChats) + ") " + ChatColumns(300) +
                  "from chat c join last l on l.rid = c.ROWID where c.ROWID in (select rid from recent)";
  if (!allowed.empty()) {
    auto list = LiteralList(allowed);
    if (!list.ok()) return list.error();
    q += " or c.guid in (" + list.value() + ")";
  }
  return q + " order by l.at is null, l.at desc, c.ROWID desc limit " + std::to_string(kListedChatsMax);
}

Result<MessageChat> ReviewMessageChat(const ContextPtr& ctx, const std::string& sqlite3, const std::string& database,
                                      const std::string& guid) {
  if (!ValidChatGuid(guid)) return Err(kInvalidChatGuid);
  auto lit = SqlLiteral(guid);
  if (!lit.ok()) return Err(kInvalidChatGuid);
  std::vector<MessageChatRow> rows;
  SORVANE_TRY(MessageQuery(ctx, sqlite3, database,
                           ChatColumns(kReviewParticipantsMax) + "from chat c where c.guid = " + lit.value() +
                               " order by c.ROWID desc limit 2",
                           rows));
  if (rows.size() != 1) return Err(kChatNotFound);
  MessageChat chat;
  chat.id = rows[0].id;
  chat.guid = std::move(rows[0].guid);
  chat.name = std::move(rows[0].name);
  chat.participants = std::move(rows[0].participants);
  chat.count = rows[0].count;
  return chat;
}

Result<MessagesStatus> MessagesStatusForSource(const ContextPtr& ctx, const std::string& sqlite3,
                                               const MessageSource& source) {
  auto session = MessageSession::Open(ctx, sqlite3, source.database);
  if (!session.ok()) return session.error();
  auto schema = ReadMessageSchema(*session.value());
  if (!schema.ok()) return schema.error();
  auto query = ChatListingQuery(source.allowed_chats, schema->chat_message_join);
  if (!query.ok()) return query.error();
  std::vector<MessageChatRow> rows;
  auto st = session.value()->Query(query.value(), rows);
  if (!st.ok()) return st.error();
  MessagesStatus status;
  status.enabled = true;
  status.allowed_chats = source.allowed_chats;
  status.chats.reserve(rows.size());
  for (auto& row : rows) {
    MessageChat chat;
    chat.id = row.id;
    chat.guid = std::move(row.guid);
    chat.name = std::move(row.name);
    chat.participants = std::move(row.participants);
    chat.count = row.count;
    for (const auto& g : source.allowed_chats) chat.allowed = chat.allowed || g == chat.guid;
    status.chats.push_back(std::move(chat));
  }
  return status;
}

bool ValidHistoryFilter(std::string_view search, int64_t before) {
  return before >= 0 && search.size() <= kSearchMaxBytes && text::ValidUtf8(search) &&
         search.find('\0') == std::string_view::npos;
}

Result<ColumnSet> MessageColumns(const ContextPtr& ctx, const std::string& sqlite3, const std::string& database,
                                 const std::string& table) {
  // Table names are this reader's own words; anything else is a mistake.
  bool plain = !table.empty();
  for (char c : table) plain = plain && (c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
  if (!plain) return Err(kReadFailed);
  std::vector<MessageColumnRow> rows;
  auto st = MessageQuery(ctx, sqlite3, database, "PRAGMA table_info(" + table + ")", rows);
  if (!st.ok()) return st.error();
  ColumnSet columns;
  for (const auto& row : rows) columns.insert(LowerAscii(row.name));
  return columns;
}

std::string MessageOptional(const ColumnSet& columns, std::string_view column, std::string_view fallback) {
  if (!Has(columns, column)) return std::string(fallback);
  return "coalesce(m." + std::string(column) + "," + std::string(fallback) + ")";
}

namespace {

struct SchemaRow {
  std::string t;
  std::string name;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("t", s.t);
    v("name", s.name);
  }
};

// A name that may stand in a query as it is.
bool PlainName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name)
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

Result<MessageSchema> ReadMessageSchema(MessageSession& session) {
  static const char* kTables[] = {"message", "attachment", "message_attachment_join", "chat_message_join"};
  std::string q;
  for (const char* t : kTables) {
    if (!q.empty()) q += " union all ";
    q += "select '" + std::string(t) + "' as t, name from pragma_table_info('" + t + "')";
  }
  q += " union all select 'guid_index', il.name from pragma_index_list('message') il, pragma_index_info(il.name) ii "
       "where ii.seqno = 0 and ii.name = 'associated_message_guid'";
  std::vector<SchemaRow> rows;
  SORVANE_TRY(session.Query(q, rows));
  MessageSchema schema;
  for (const auto& row : rows) {
    if (row.t == "guid_index") {
      if (schema.reaction_index.empty() && PlainName(row.name)) schema.reaction_index = row.name;
      continue;
    }
    ColumnSet* set = row.t == "message"                   ? &schema.message
                     : row.t == "attachment"              ? &schema.attachment
                     : row.t == "message_attachment_join" ? &schema.attachment_join
                     : row.t == "chat_message_join"       ? &schema.chat_message_join
                                                          : nullptr;
    if (set) set->insert(LowerAscii(row.name));
  }
  return schema;
}

Result<std::string> HistoryBatchQuery(const ColumnSet& cols, const std::string& chat, int64_t before, bool bounded) {
  auto lit = SqlLiteral(chat);
  if (!lit.ok()) return Err(kInvalidChatGuid);
  const std::string edited = MessageOptional(cols, "date_edited", "0");
  const std::string retracted = MessageOptional(cols, "date_retracted", "0");
  // The summary is read only where an unsend may have left it: an edited
  // row with neither text nor body.
  const std::string summary =
      Has(cols, "message_summary_info")
          ? "case when " + retracted + " > 0 or " + edited + " <= 0 or coalesce(m.text, '') <> '' "
            "or coalesce(length(m.attributedBody), 0) > 0 then '' "
            "else hex(substr(cast(m.message_summary_info as blob), 1, " + std::to_string(kSummaryMaxBytes) + ")) end"
          : "''";
  // Text and body are each selected only for the rows that use them: a
  // batch holding both at full size for ten rows would not fit the output
  // bound once sqlite3 escapes control characters and writes the body in
  // hexadecimal.
  std::string q =
      "select m.ROWID as id, m.guid as guid, "
      "case when " + retracted + " > 0 or " + edited + " > 0 then '' "
      "else substr(coalesce(m.text, ''), 1, 16384) end as text, "
      "coalesce(h.id, '') as sender, coalesce(m.is_from_me, 0) as from_me, " +
      std::string(kSentAt) + " as sent_at, "
      "(select count(*) from message_attachment_join x where x.message_id = m.ROWID) as attachments, "
      "case when " + retracted + " > 0 then '' "
      "when " + edited + " > 0 or coalesce(m.text, '') = '' "
      "then hex(substr(cast(m.attributedBody as blob), 1, 65536)) else '' end as body, " +
      edited + " as edited, " + retracted + " as retracted, "
      "(select count(*) from chat_message_join j2 join message m2 on m2.ROWID = j2.message_id "
      "where j2.chat_id in (select ROWID from chat where guid = " + lit.value() + ") and m2.guid = m.guid) as unique_target, " +
      summary + " as summary "
      "from chat c join chat_message_join j on j.chat_id = c.ROWID "
      "join message m on m.ROWID = j.message_id left join handle h on h.ROWID = m.handle_id "
      "where c.guid = " + lit.value();
  if (bounded) q += " and j.message_id < " + std::to_string(before);
  if (Has(cols, "associated_message_type")) {
    q += " and coalesce(m.associated_message_type, 0) not between " + std::to_string(kHiddenKindFirst) + " and " +
         std::to_string(kHiddenKindLast);
  }
  q += " order by j.message_id desc limit " + std::to_string(kBatchRows);
  return q;
}

std::string AttachmentQuery(const ColumnSet& cols, int64_t message_id) {
  std::string mime = Has(cols, "mime_type") ? "substr(coalesce(a.mime_type, ''), 1, 120)" : "''";
  std::string bytes = Has(cols, "total_bytes") ? "coalesce(a.total_bytes, 0)" : "0";
  return "select substr(coalesce(a.filename, ''), -512) as file, " + mime + " as mime, max(0, " + bytes +
         ") as bytes from message_attachment_join x join attachment a on a.ROWID = x.attachment_id "
         "where x.message_id = " +
         std::to_string(message_id) + " order by a.ROWID limit " + std::to_string(kAttachmentsPerMessage);
}

Result<std::string> ReactionQuery(const ColumnSet& cols, const std::string& chat, const std::vector<std::string>& targets,
                                  const std::string& guid_index) {
  auto lit = SqlLiteral(chat);
  if (!lit.ok()) return Err(kInvalidChatGuid);
  if (targets.empty() || (!guid_index.empty() && !PlainName(guid_index))) return Err(kReadFailed);
  const std::string indexed = guid_index.empty() ? "" : " indexed by " + guid_index;
  std::string values;
  for (size_t i = 0; i < targets.size(); i++) {
    auto t = SqlLiteral(targets[i]);
    if (!t.ok()) return t.error();
    if (!values.empty()) values += ", ";
    values += "(" + std::to_string(i) + ", " + t.value() + ")";
  }
  const std::string kind = "coalesce(m.associated_message_type, 0)";
  // The custom emoji is only read where it counts, and only when it fits the
  // emoji bound, as hexadecimal: a row stays short whatever is stored.
  std::string emoji = Has(cols, "associated_message_emoji")
                          ? "case when " + kind + " in (2006, 3006) and length(cast(m.associated_message_emoji as blob)) <= " +
                                std::to_string(kReactionEmojiMaxBytes) + " then hex(m.associated_message_emoji) else '' end"
                          : "''";
  // The digits of a stored "p:N/..." form after "p:", at most 8 counted: `g`
  // stands for the stored text.
  auto digits = [](const std::string& g) {
    return "min(length(substr(" + g + ", 3)) - length(ltrim(substr(" + g + ", 3), '0123456789')), 8)";
  };
  auto after_digits = [&](const std::string& g) { return "substr(" + g + ", 3 + " + digits(g) + ", 1)"; };
  auto number = [&](const std::string& g) { return "substr(" + g + ", 3, " + digits(g) + ")"; };
  // The stored texts beginning "p:" are walked through the index one group
  // at a time: from a form with a valid part number (1 to 8 digits, then
  // "/") to the first text past every form with that number, and past any
  // other text to the first one that differs within its first 8 digits and
  // the character after them. Each step is one seek and moves strictly
  // forward.
  const std::string g = "walk.g";
  const std::string next =
      "case when " + digits(g) + " >= 1 and " + after_digits(g) + " = '/' then 'p:' || " + number(g) + " || '0' " +
      "when " + after_digits(g) + " = '' then " + g + " || char(1) " +
      "else max('p:' || " + number(g) + " || char(unicode(" + after_digits(g) + ") + 1), " + g + " || char(1)) end";
  const std::string stored = "m.associated_message_guid";
  const std::string slash = "instr(" + stored + ", '/')";
  const std::string target = "case when substr(" + stored + ", 1, 3) = 'bp:' then substr(" + stored + ", 4) " +
                             "when substr(" + stored + ", 1, 2) = 'p:' then substr(" + stored + ", " + slash +
                             " + 1) else " + stored + " end";
  const std::string part = "case when substr(" + stored + ", 1, 3) = 'bp:' then 'bp' " + "when substr(" + stored +
                           ", 1, 2) = 'p:' then substr(" + stored + ", 1, " + slash + " - 1) else 'message' end";
  const std::string seek = "select min(associated_message_guid) from message" + indexed + " where associated_message_guid >= ";
  const std::string bound = " and associated_message_guid < 'p;'";
  std::string q =
      "with recursive targets(pos, guid) as (values " + values + "), "
      "walk(g) as (select (" + seek + "'p:'" + bound + ") "
      "union all select (" + seek + "(" + next + ")" + bound + ") from walk where walk.g is not null), "
      "parts(prefix) as (select 'p:' || " + number("g") + " || '/' from walk where g is not null and " +
      digits("g") + " >= 1 and " + after_digits("g") + " = '/'), "
      "keys(stored) as (select guid from targets union all select 'bp:' || guid from targets "
      "union all select p.prefix || t.guid from targets t cross join parts p) "
      // A matched text is one of the keys, so its form gives the part and
      // the GUID after it, and the GUID its place among the targets.
      "select (select t.pos from targets t where t.guid = " + target + ") as target, " + part + " as part, " + kind +
      " as kind, " + emoji + " as emoji, coalesce(m.is_from_me, 0) as from_me, coalesce(m.handle_id, 0) as sender "
      "from message m" + indexed + " where m.associated_message_guid in (select stored from keys) "
      "and " + kind + " between " + std::to_string(kHiddenKindFirst) + " and " + std::to_string(kHiddenKindLast) +
      " and length(cast(m.associated_message_guid as blob)) <= " + std::to_string(kReactionTargetMaxBytes) +
      " and exists (select 1 from chat_message_join j where j.message_id = m.ROWID and j.chat_id in "
      "(select ROWID from chat where guid = " + lit.value() + ")) "
      "order by m.ROWID limit " + std::to_string(kReactionRowsMax + 1);
  return q;
}

std::string AttachmentName(std::string_view file) {
  // The last element as a path library gives it: trailing slashes do not
  // count, an empty path is "." and a path of slashes is "/".
  while (file.size() > 1 && file.back() == '/') file.remove_suffix(1);
  if (file.empty() || file == "." || file == "/") return "Attachment";
  size_t slash = file.rfind('/');
  std::string_view base = slash == std::string_view::npos ? file : file.substr(slash + 1);
  if (base == ".") return "Attachment";
  return std::string(base);
}

Result<MessageHistoryPage> ReadMessagesPage(const ContextPtr& ctx, const std::string& sqlite3,
                                            const std::string& database, const std::string& chat,
                                            const std::string& search, int64_t before) {
  if (!ValidChatGuid(chat)) return Err(kInvalidChatGuid);
  if (!ValidHistoryFilter(search, before)) return Err(kInvalidHistoryFilter);
  auto opened = MessageSession::Open(ctx, sqlite3, database);
  if (!opened.ok()) return opened.error();
  MessageSession& session = *opened.value();
  auto schema = ReadMessageSchema(session);
  if (!schema.ok()) return schema.error();

  const bool searching = !search.empty();
  const int64_t scan_limit = searching ? kSearchScanLimit : kScanLimit;
  MessageSearch matcher(search);
  MessageHistoryPage page;
  // Once a row was examined the next batch always starts below it, even
  // when its identifier is 0 or negative: the same rows never come twice.
  bool bounded = before > 0;
  std::vector<MessageArchiveRow> rows;
  for (;;) {
    if (page.scanned >= scan_limit) {
      page.has_more = true;
      page.search_limited = searching;
      break;
    }
    auto query = HistoryBatchQuery(schema->message, chat, before, bounded);
    if (!query.ok()) return query.error();
    auto st = session.Query(query.value(), rows);
    if (!st.ok()) return st.error();
    if (rows.empty()) break;
    bool full = false;
    for (auto& row : rows) {
      page.scanned++;
      before = row.id;
      bounded = true;
      page.next = row.id;
      bool unique = row.unique_target == 1;
      NativeMessage m = SettleRow(row);
      if (searching && !matcher.Matches(m.text)) continue;
      m.unique_target = unique;
      page.messages.push_back(std::move(m));
      if (page.messages.size() >= kPageMessages) {
        page.has_more = true;
        full = true;
        break;
      }
    }
    if (full || rows.size() < static_cast<size_t>(kBatchRows)) break;
  }
  return EnrichMessagePage(session, chat, schema.value(), std::move(page));
}

Result<MessageHistoryPage> EnrichMessagePage(const ContextPtr& ctx, const std::string& sqlite3,
                                             const std::string& database, const std::string& chat,
                                             const ColumnSet& message_columns, MessageHistoryPage page) {
  if (page.messages.empty()) return page;
  auto opened = MessageSession::Open(ctx, sqlite3, database);
  if (!opened.ok()) return opened.error();
  auto schema = ReadMessageSchema(*opened.value());
  if (!schema.ok()) return schema.error();
  schema->message = message_columns;
  return EnrichMessagePage(*opened.value(), chat, schema.value(), std::move(page));
}

Result<MessageHistoryPage> EnrichMessagePage(MessageSession& session, const std::string& chat,
                                             const MessageSchema& schema, MessageHistoryPage page) {
  if (page.messages.empty()) return page;
  if (Has(schema.attachment, "filename") && Has(schema.attachment_join, "attachment_id")) {
    std::vector<MessageAttachmentRow> rows;
    for (auto& m : page.messages) {
      if (m.retracted > 0 || m.attachments < 1) continue;
      auto st = session.Query(AttachmentQuery(schema.attachment, m.id), rows);
      if (!st.ok()) return st.error();
      for (auto& row : rows) {
        m.attachment_details.push_back(
            MessageAttachment{AttachmentName(row.file), std::move(row.mime), std::max<int64_t>(0, row.bytes)});
      }
    }
  }

  const ColumnSet& message_columns = schema.message;
  if (!Has(message_columns, "associated_message_guid") || !Has(message_columns, "associated_message_type"))
    return page;
  // Only a GUID that no other message of the conversation shares can be a
  // reaction's target, and only one that a stored target can name whole (no
  // "/", ":", white space or control characters): any other can match no
  // reaction, so it is not looked up.
  std::map<std::string, size_t> targets;
  std::vector<std::string> target_list;
  for (size_t i = 0; i < page.messages.size(); i++) {
    const auto& m = page.messages[i];
    if (!m.unique_target || m.retracted > 0 || m.guid.empty()) continue;
    ReactionTargetRef whole = ReactionTarget(m.guid);
    if (whole.guid != m.guid || whole.part != "message") continue;
    if (targets.emplace(m.guid, i).second) target_list.push_back(m.guid);
  }
  if (targets.empty()) return page;
  auto query = ReactionQuery(message_columns, chat, target_list, schema.reaction_index);
  if (!query.ok()) return query.error();
  std::vector<MessageReactionRow> rows;
  auto st = session.Query(query.value(), rows);
  if (!st.ok()) return st.error();
  if (rows.size() > static_cast<size_t>(kReactionRowsMax)) {
    for (auto& m : page.messages) m.reactions_limited = true;
    return page;
  }
  ReplayReactions(rows, target_list, targets, page.messages);
  return page;
}

}  // namespace sorvane::messages
