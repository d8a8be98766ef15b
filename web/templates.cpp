#include "web/templates.h"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <regex>

#include <nlohmann/json.hpp>

#include "devices/main_process.h"
#include "log/log.h"
#include "parameters/parameters.h"

namespace mirlot::web {
namespace {

using logging::Severity;
using Json = nlohmann::ordered_json;

constexpr const char* kHooks[] = {"procerrordevice", "procasioreset", "procreloaddevice",
                                  "procheader", "procdeclaregeneral", "procdeclareheader"};
constexpr const char* kEmptyHook = "<!---->";
constexpr const char* kAutoescape = "{{%AUTOESCAPE context=\"HTML\"}}";
constexpr int kMaxIncludeDepth = 16;

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so replaced text is never rescanned: ReplaceAll("a
  // - b - c", " - ", "<br>") gives "a<br>b<br>c".
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Escapes the five HTML-special characters, for example "<b>" becomes "&lt;b&gt;"; every other
// byte is copied as is.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Number(double v) {
  char buf[64];
  // to_chars without a format gives the shortest text that reads back as the same float, so 0.5
  // becomes "0.5" and 3.0 becomes "3".
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v));
  return std::string(buf, r.ptr);
}

void SetText(ctemplate::TemplateDictionary* d, const char* name, const std::string& value) {
  d->SetValue(name, ctemplate::TemplateString(value.data(), value.size()));
}

void SetFlag(ctemplate::TemplateDictionary* d, const char* name, bool on) {
  // A false flag adds nothing, so the template's {{#name}} block is simply absent.
  if (on) d->ShowSection(name);
}

Json TopsJSON(const std::vector<app::Top>& tops) {
  Json a = Json::array();
  for (const auto& t : tops) {
    a.push_back({{"ID", t.ID}, {"Title", t.Title}, {"Type", t.Type}, {"Invert", t.Invert},
                 {"Variable", t.Variable}, {"VariableShow", t.VariableShow}});
  }
  return a;
}

Json VusJSON(const std::vector<app::Vu>& vus) {
  Json a = Json::array();
  for (const auto& v : vus) {
    a.push_back({{"Type", v.Type}, {"Variable", v.Variable}, {"VariablePeak", v.VariablePeak},
                 {"VariableVu", v.VariableVu}, {"VariableGate", v.VariableGate}, {"VariableShow", v.VariableShow},
                 {"InValueWarnth", v.InValueWarnth}, {"BypassVar", v.BypassVar}, {"Min", v.Min}, {"Max", v.Max},
                 {"Precision", v.Precision}, {"StepMinor", v.StepMinor}, {"StepMajor", v.StepMajor},
                 {"Dims", v.Dims}, {"Title", v.Title}});
  }
  return a;
}

Json ButtonsJSON(const std::vector<app::Button>& buttons) {
  Json a = Json::array();
  for (const auto& b : buttons) {
    a.push_back({{"ID", b.ID}, {"Title", b.Title}, {"Type", b.Type}, {"LabelOn", b.LabelOn},
                 {"LabelOff", b.LabelOff}, {"Invert", b.Invert}, {"Variable", b.Variable},
                 {"VariableShow", b.VariableShow}});
  }
  return a;
}

// The page's values as a ctemplate dictionary (see templates.h for the names).
void Fill(ctemplate::TemplateDictionary& d, const DataProvider& p) {
  const app::ProcessDataProvider& pd = p.ProcessDataProvider;
  SetText(&d, "Product", pd.Product);
  SetText(&d, "Title", pd.Title);
  SetText(&d, "TitleAbout", pd.TitleAbout);
  SetText(&d, "Version", pd.Version);
  SetText(&d, "JSONVars", pd.JSONVars);
  SetText(&d, "Theme", p.Theme);
  // ProductName is empty when the provider has no MainProcess.
  SetText(&d, "ProductName", p.MainProcess ? p.MainProcess->GetProductName() : std::string());
  d.ShowSection(pd.IsWeb ? "IsWeb" : "NotWeb");
  SetText(&d, "TopJSON", TopsJSON(pd.Tops).dump());
  SetText(&d, "VuJSON", VusJSON(pd.Vus).dump());
  SetText(&d, "ButtonJSON", ButtonsJSON(pd.Buttons).dump());
  for (const auto& a : p.IPAddr) SetText(d.AddSectionDictionary("IPAddr"), "Addr", a);
  // Process and plug-in entries share one section layout; each list counts its own Index from 0.
  auto list = [&](const char* section, const auto& items) {
    long i = 0;
    for (const auto& item : items) {
      auto* s = d.AddSectionDictionary(section);
      s->SetIntValue("Index", i++);
      SetText(s, "Name", item.Name);
      SetText(s, "Version", item.Version);
    }
  };
  list("Processes", p.Processes);
  list("Plugins", p.Plugins);
  long i = 0;
  for (const auto& t : pd.Tops) {
    auto* s = d.AddSectionDictionary("Top");
    s->SetIntValue("Index", i++);
    SetText(s, "ID", t.ID);
    SetText(s, "Title", t.Title);
    SetText(s, "Type", t.Type);
    SetFlag(s, "Invert", t.Invert);
    SetText(s, "Variable", t.Variable);
    SetText(s, "VariableShow", t.VariableShow);
  }
  i = 0;
  for (const auto& v : pd.Vus) {
    auto* s = d.AddSectionDictionary("Vu");
    s->SetIntValue("Index", i++);
    SetText(s, "Type", v.Type);
    SetText(s, "Variable", v.Variable);
    SetText(s, "VariablePeak", v.VariablePeak);
    SetText(s, "VariableVu", v.VariableVu);
    SetText(s, "VariableGate", v.VariableGate);
    SetText(s, "VariableShow", v.VariableShow);
    s->SetIntValue("InValueWarnth", v.InValueWarnth);
    SetText(s, "BypassVar", v.BypassVar);
    SetText(s, "Min", Number(v.Min));
    SetText(s, "Max", Number(v.Max));
    SetText(s, "Precision", Number(v.Precision));
    SetText(s, "StepMinor", Number(v.StepMinor));
    SetText(s, "StepMajor", Number(v.StepMajor));
    SetText(s, "Dims", v.Dims);
    SetText(s, "Title", v.Title);
  }
  i = 0;
  for (const auto& b : pd.Buttons) {
    auto* s = d.AddSectionDictionary("Button");
    s->SetIntValue("Index", i++);
    SetText(s, "ID", b.ID);
    SetText(s, "Title", b.Title);
    SetText(s, "Type", b.Type);
    SetText(s, "LabelOn", b.LabelOn);
    SetText(s, "LabelOff", b.LabelOff);
    SetFlag(s, "Invert", b.Invert);
    SetText(s, "Variable", b.Variable);
    SetText(s, "VariableShow", b.VariableShow);
  }
}

// Runs after Fill, so these values take the place of the page values with the same name. A
// std::monostate value is ignored, and a false bool does nothing, so it cannot hide a section that
// Fill has already shown.
void Apply(ctemplate::TemplateDictionary& d, const Dict& extra) {
  for (const auto& [key, value] : extra) {
    const std::string& k = key;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, bool>) {
            if (v) d.ShowSection(k);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            SetText(&d, k.c_str(), std::to_string(v));
          } else if constexpr (std::is_same_v<T, double>) {
            SetText(&d, k.c_str(), Number(v));
          } else if constexpr (std::is_same_v<T, std::string>) {
            SetText(&d, k.c_str(), v);
          }
        },
        value);
  }
}

// Sources by name: "index.html" for a file, the bare name for a hook or a
// process file (which is also known under its file name).
using Sources = std::map<std::string, std::string, std::less<>>;

const Sources::value_type* Lookup(const Sources& src, const std::string& name) {
  // Exact name first, then with ".html" added: {{>procheader}} finds the hook, while {{>footer}}
  // finds "footer.html".
  if (auto it = src.find(name); it != src.end()) return &*it;
  if (auto it = src.find(name + ".html"); it != src.end()) return &*it;
  return nullptr;
}

// Replaces every {{>NAME}} by the named source, recursively, and drops the
// sources' own AUTOESCAPE pragmas (the whole page gets one).
Result<std::string> Expand(const Sources& src, const std::string& text, std::vector<std::string>& stack) {
  static const std::regex include(R"(\{\{>\s*([A-Za-z0-9_.\-]+)\s*\}\})");
  static const std::regex pragma(R"(\{\{%AUTOESCAPE[^}]*\}\})");
  const std::string clean = std::regex_replace(text, pragma, "");
  std::string out;
  auto begin = std::sregex_iterator(clean.begin(), clean.end(), include);
  size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1].str();
    out.append(clean, last, it->position() - last);
    last = it->position() + it->length();
    const auto* inc = Lookup(src, name);
    if (!inc) return Error("template: no template " + name + " included from " + stack.back());
    // `stack` holds the chain of names being expanded. If a.html includes b and b includes a, the
    // stack is [a.html, b.html] when a.html comes up again, which is an error. More than
    // kMaxIncludeDepth levels give the same error text.
    if (std::find(stack.begin(), stack.end(), inc->first) != stack.end() || stack.size() > kMaxIncludeDepth) {
      return Error("template: " + inc->first + ": includes itself");
    }
    stack.push_back(inc->first);
    auto sub = Expand(src, inc->second, stack);
    stack.pop_back();
    // Returns on the first failure; the stack has already been popped, so it stays balanced for
    // the caller.
    if (!sub) return sub.error;
    out += sub.value;
  }
  out.append(clean, last);
  return out;
}

std::string BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The direct children "<dir>/*.html" of the file system.
std::vector<const MemFS::value_type*> Glob(const MemFS& fs, const std::string& dir) {
  std::vector<const MemFS::value_type*> out;
  // MemFS keys are sorted, so all paths starting with `dir` sit together from lower_bound on. Only
  // names with no further '/' that end in ".html" are kept.
  for (auto it = fs.lower_bound(dir); it != fs.end() && it->first.starts_with(dir); ++it) {
    std::string_view rest = std::string_view(it->first).substr(dir.size());
    if (rest.find('/') == std::string_view::npos && rest.ends_with(".html")) out.push_back(&*it);
  }
  return out;
}

Error ParseError(const std::string& text) {
  logging::Level(Severity::Error, "%s", text);
  return Error(text);
}

}  // namespace

DataProvider MakeDataProvider(const app::Config& config, bool isWeb, const std::vector<std::string>& ipaddr,
                              devices::MainProcess& mainprocess, ProcessJSONServer& json,
                              parameters::ParametersManager& parameters, std::string theme) {
  DataProvider p;
  // config.processInfo is dereferenced without a check, so it must be set.
  app::ProcessInfo& info = *config.processInfo;
  auto& pd = p.ProcessDataProvider;
  pd.Product = info.GetShortName();
  pd.Title = ReplaceAll(config.Title, "\n", " ");
  // Trusted HTML, so the title itself is escaped before its separators
  // become line breaks: a hostile title cannot add markup.
  pd.TitleAbout = ReplaceAll(EscapeHTML(config.Title), " - ", "<br>");
  pd.Version = info.GetVersion();
  pd.Tops = info.GetTop();
  pd.Vus = info.GetVu();
  pd.Buttons = info.GetButton();
  pd.JSONVars = info.GetJSONVars();
  pd.IsWeb = isWeb;
  p.MainProcess = &mainprocess;
  p.Theme = std::move(theme);
  // Only the desktop page (isWeb false) receives the address list.
  if (!isWeb) p.IPAddr = ipaddr;
  p.ProcJSONServer = &json;
  for (const auto& lib : parameters.GetProcessList()) {
    std::string name = lib->GetName();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); });
    p.Processes.push_back({std::move(name), lib->GetVersion()});
  }
  for (const auto& plugin : parameters.GetPluginList()) {
    // Every occurrence of "MIRLOT " in the name is removed, not only a leading one.
    p.Plugins.push_back({ReplaceAll(plugin->GetName(), "MIRLOT ", ""), plugin->GetVersion()});
  }
  auto byName = [](const auto& a, const auto& b) { return a.Name < b.Name; };
  // Stable sorting keeps equal names in the order the manager listed them.
  std::stable_sort(p.Processes.begin(), p.Processes.end(), byName);
  std::stable_sort(p.Plugins.begin(), p.Plugins.end(), byName);
  return p;
}

Result<Dict> dict(std::span<const TemplateValue> args) {
  if (args.size() % 2 != 0) return Error(std::string(kErrInvalidDict));
  Dict out;
  for (size_t i = 0; i < args.size(); i += 2) {
    const auto* key = std::get_if<std::string>(&args[i]);
    if (!key) return Error(std::string(kErrDictKeys));
    // A repeated key keeps its last value. A value may be any variant alternative, including
    // std::monostate.
    out[*key] = args[i + 1];
  }
  return out;
}

struct TemplateSet::Impl {
  ctemplate::TemplateCache cache;
  // Names are filled in the sorted key order of the sources; Render refuses any name that is not
  // in this list.
  std::vector<std::string> names;
};

TemplateSet::TemplateSet() : impl_(std::make_unique<Impl>()) {}
TemplateSet::~TemplateSet() = default;
TemplateSet::TemplateSet(TemplateSet&&) noexcept = default;
TemplateSet& TemplateSet::operator=(TemplateSet&&) noexcept = default;

std::vector<std::string> TemplateSet::Names() const { return impl_->names; }

Result<std::string> TemplateSet::Render(std::string_view name, const TemplateData& data, const Dict* extra) const {
  const std::string key(name);
  // Checked before the cache is used, so an unknown name gets this error text rather than the
  // engine's.
  if (std::find(impl_->names.begin(), impl_->names.end(), key) == impl_->names.end()) {
    return Error("html/template: \"" + key + "\" is undefined");
  }
  // A new dictionary per call: concurrent renders share only the frozen cache.
  ctemplate::TemplateDictionary dict("page");
  Fill(dict, data.provider);
  if (extra) Apply(dict, *extra);
  std::string out;
  if (!impl_->cache.ExpandNoLoad(key, ctemplate::DO_NOT_STRIP, &dict, nullptr, &out)) {
    return Error("template: " + key + ": expansion failed");
  }
  return out;
}

Result<TemplateSet> setHTMLTemplates(const MemFS& fs, std::string_view dir) {
  Sources src;
  for (const char* hook : kHooks) src[hook] = kEmptyHook;  // setupProcTemplates
  // "templates" and "templates/" give the same base.
  if (dir.ends_with('/')) dir.remove_suffix(1);
  const std::string base = std::string(dir) + "/";
  for (const auto* file : Glob(fs, base)) src[BaseName(file->first)] = file->second.data;
  for (const auto* file : Glob(fs, base + "process/")) {
    std::string name = BaseName(file->first);
    src[name] = file->second.data;
    // Glob returns only names ending in ".html", so removing 5 characters gives the bare name:
    // "procheader.html" is stored under both that name and "procheader", replacing the hook.
    src[name.substr(0, name.size() - 5)] = file->second.data;
  }
  TemplateSet set;
  for (const auto& [name, text] : src) {
    std::vector<std::string> stack{name};
    // Each source is expanded separately, including the hooks and the bare aliases, so every key
    // of `src` becomes a template of its own.
    auto expanded = Expand(src, text, stack);
    if (!expanded) return ParseError(expanded.error.Text());
    const std::string page = kAutoescape + expanded.value;
    if (!set.impl_->cache.StringToTemplateCache(name, page, ctemplate::DO_NOT_STRIP)) {
      return ParseError("template: " + name + ": parse error");
    }
    set.impl_->names.push_back(name);
  }
  // Freezing after all templates are stored means ExpandNoLoad only uses what is in the cache and
  // never reloads from disk.
  set.impl_->cache.Freeze();
  return set;
}

Result<HTMLPage> doHTML(const TemplateSet& set, std::string_view name, const TemplateData& data,
                        std::span<const HTMLArg> extra) {
  HTMLPage page;
  std::string tmpl(name);
  // Accepted shapes: {}, {404}, {"err.html"} and {404, "err.html"}. With {"a", 404} the code is at
  // index 1 (kErrHTTPCodeFirst); with {"a", "b"} the second name does not follow a code
  // (kErrTemplateString).
  for (size_t i = 0; i < extra.size(); ++i) {
    if (const int* code = std::get_if<int>(&extra[i])) {
      if (i != 0) return Error(std::string(kErrHTTPCodeFirst));
      // Without a code the status stays at HTMLPage's default of 200.
      page.status = *code;
    } else {
      const bool afterCode = i == 1 && std::holds_alternative<int>(extra[0]);
      if (i != 0 && !afterCode) return Error(std::string(kErrTemplateString));
      tmpl = std::get<std::string>(extra[i]);
    }
  }
  auto body = set.Render(tmpl, data);
  if (!body) {
    logging::Level(Severity::Error, "%v", body.error);
    return body.error;
  }
  page.body = std::move(body.value);
  return page;
}

}  // namespace mirlot::web
