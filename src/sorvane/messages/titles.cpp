#include "sorvane/messages/titles.h"

#include "sorvane/core/ids.h"
#include "sorvane/messages/query.h"

namespace sorvane::messages {
namespace {

struct TitleRow {
  std::string guid;
  std::string title;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("guid", s.guid);
    v("title", s.title);
  }
};

}  // namespace

Result<NativeMetadataResult> ReadMessageTitles(const ContextPtr& ctx, const std::string& sqlite3,
                                               const std::string& database) {
  // One row more than is kept shows whether the list was cut.
  const std::string query =
      "select guid, case when coalesce(display_name, '') = '' then 'Conversation' "
      "else substr(display_name, 1, 120) end as title from chat order by ROWID desc limit " +
      std::to_string(kTitleRecordsMax + 1);
  std::vector<TitleRow> rows;
  SORVANE_TRY(MessageQuery(ctx, sqlite3, database, query, rows));
  NativeMetadataResult out;
  out.records = json::List<NativeMetadata>::Empty();
  out.truncated = rows.size() > static_cast<size_t>(kTitleRecordsMax);
  if (out.truncated) rows.resize(kTitleRecordsMax);
  for (auto& row : rows) {
    NativeMetadata m;
    // The GUID holds the other side's phone number or address: the app gets
    // a stable name for the conversation, never the handle itself.
    m.id = HashWorkflow(row.guid);
    m.title = std::move(row.title);
    out.records.push_back(std::move(m));
  }
  return out;
}

}  // namespace sorvane::messages
