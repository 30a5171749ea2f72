// Cabinet fixtures on libgcab; see cab_fixture.h.
#include "tests/support/cab_fixture.h"

#include <libgcab.h>

namespace zelko::test {

// Builds one folder with the chosen compression, adds the members in order, then writes the
// cabinet. After the first failure `ok` stays false, so no further members are added and nothing
// is written. That failure's GError supplies *error.
bool WriteCabinet(const std::filesystem::path& path, const std::vector<CabMember>& members, CabCompression compression,
                  std::string* error) {
  GError* failure = nullptr;
  GCabCabinet* cabinet = gcab_cabinet_new();
  GCabFolder* folder =
      gcab_folder_new(compression == CabCompression::Mszip ? GCAB_COMPRESSION_MSZIP : GCAB_COMPRESSION_NONE);
  bool ok = gcab_cabinet_add_folder(cabinet, folder, &failure);
  for (const CabMember& member : members) {
    if (!ok) break;
    // g_bytes_new copies the member's content, so `member` need not outlive the call.
    GBytes* bytes = g_bytes_new(member.content.data(), member.content.size());
    GCabFile* file = gcab_file_new_with_bytes(member.name.c_str(), bytes);
    g_bytes_unref(bytes);
    gcab_file_set_attributes(file, member.attributes);
    if (member.stored) {
      const std::tm& t = *member.stored;
      // std::tm counts years from 1900 and months from 0, so 1900 and 1 are added for GLib's full
      // year and 1-12 month.
      GDateTime* when = g_date_time_new_local(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
      gcab_file_set_date_time(file, when);
      g_date_time_unref(when);
    }
    ok = gcab_folder_add_file(folder, file, FALSE, nullptr, &failure);
    g_object_unref(file);
  }
  if (ok) {
    GFile* target = g_file_new_for_path(path.c_str());
    // g_file_replace creates or overwrites the target. Through &&, the write runs only when the
    // stream opened, and the close only when the write succeeded.
    GFileOutputStream* out = g_file_replace(target, nullptr, FALSE, G_FILE_CREATE_NONE, nullptr, &failure);
    ok = out != nullptr &&
         gcab_cabinet_write_simple(cabinet, G_OUTPUT_STREAM(out), nullptr, nullptr, nullptr, &failure) &&
         g_output_stream_close(G_OUTPUT_STREAM(out), nullptr, &failure);
    if (out != nullptr) g_object_unref(out);
    g_object_unref(target);
  }
  // When no GError was set, the reason falls back to a fixed text.
  if (!ok && error != nullptr) *error = failure != nullptr ? failure->message : "libgcab failed";
  if (failure != nullptr) g_error_free(failure);
  g_object_unref(folder);
  g_object_unref(cabinet);
  return ok;
}

}  // namespace zelko::test
