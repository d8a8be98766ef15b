/*
 * Renders a source's event entries into a static HTML page beside the log file and hands the page
 * to the desktop opener. WriteViewerPage reads through EventLog with GetPrevious, so rows run
 * newest first, and it escapes every text taken from the log.
 */
#include <filesystem>

#include "common/format.h"
#include "eventlog/eventlog.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/spawn.h"

namespace mirlot::eventlog {
namespace {

// Covers the five characters that could start markup or end an attribute value.
void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

// The source name as a file name: letters, digits, '.', '-' and '_' kept.
std::string FileNameOf(std::string_view source) {
  std::string name;
  for (char c : source) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_';
    // Every other byte, including each byte of a multi-byte UTF-8 character, becomes '_': "My
    // App/1" gives "My_App_1.html".
    name += keep ? c : '_';
  }
  // For example, ".." becomes ".._.html".
  if (name.find_first_not_of('.') == std::string::npos) name.push_back('_');  // never "." or ".."
  name += ".html";
  return name;
}

}  // namespace

Result<std::string> WriteViewerPage(std::string_view source, const std::string& log_path) {
  // The same source checks as OpenLog apply here; the reader closes when log goes out of scope at
  // return.
  Result<std::unique_ptr<EventLog>> log = EventLog::OpenLog(source, log_path);
  if (!log) return log.error;
  std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>";
  AppendEscaped(page, source);
  page +=
      "</title><style>body{font-family:sans-serif}table{border-collapse:collapse}"
      "td,th{border:1px solid #999;padding:2px 8px;text-align:left;vertical-align:top}"
      "td.m{white-space:pre-wrap}</style></head><body>\n<h1>";
  AppendEscaped(page, source);
  page += "</h1>\n<table><tr><th>Date and time</th><th>Level</th><th>Message</th></tr>\n";
  while (auto r = log.value->GetPrevious()) {
    const platform::LocalTime t = platform::ToLocalTime(r->Stamp);
    // Zero-padded local date and time fields, then the level name from LevelName.
    page += Format("<tr><td>%4.4d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d</td><td>%s</td><td class=\"m\">", t.year, t.month,
                   t.day, t.hour, t.minute, t.second, LevelName(r->Level));
    AppendEscaped(page, r->Msg);
    page += "</td></tr>\n";
  }
  page += "</table></body></html>\n";
  const std::filesystem::path folder = std::filesystem::path(log_path).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // no entries written yet: the page says so
  const std::string path = (folder / FileNameOf(source)).string();
  // Replaces any earlier page; the new one is readable by its owner only (mode 0600).
  if (Error e = platform::ReplaceFile(path, page, 0600)) return e;
  return path;
}

Error OpenEventViewer(std::string_view source, const std::string& log_path) {
  Result<std::string> page = WriteViewerPage(source, log_path);
  if (!page) return page.error;
  return platform::spawn::Detached({"xdg-open", page.value});
}

}  // namespace mirlot::eventlog
