// The web helpers without the network: the asset archive, static routes,
// templates and their escaping, and the channel's decoding and answers.
#include <gtest/gtest.h>

#include "tests/support/support.h"
#include "web/channel.h"
#include "web/templates.h"
#include "web/webutils.h"

namespace mirlot::test {
namespace {

using namespace mirlot::web;

// A function-local static, so the archive is read from its build-configured path once and shared
// by all tests.
const std::string& FixtureZip() {
  static const std::string zip = ReadFile(MIRLOT_WEB_FIXTURE_ZIP);
  return zip;
}

// The unzip API takes raw bytes; this is a view over the string's storage, so the string must
// outlive it.
std::span<const std::byte> Bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Unpacked only on first use; an unzip error becomes a non-fatal failure in whichever test calls
// this first, and the result is cached anyway.
const MemFS& Fixture() {
  static const MemFS fs = [] {
    Unzipped u = Raw_Zip_to_fs(Bytes(FixtureZip()));
    EXPECT_EQ(u.error.Text(), "");
    return u.fs;
  }();
  return fs;
}

TEST(Zip, UnpacksEveryFileWithItsBytes) {
  const MemFS& fs = Fixture();
  std::vector<std::string> names;
  // The expected list is in sorted order, so iteration must visit names sorted; every unpacked
  // file reports mode 0777.
  for (const auto& [name, file] : fs) {
    names.push_back(name);
    EXPECT_EQ(file.mode, 0777u) << name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"static/css/site.css", "static/digits.txt", "static/js/ws.js",
                                             "static/page.html", "static/page.htmlx", "templates/index.html",
                                             "templates/process/procheader.html", "templates/style.html"}));
  EXPECT_EQ(fs.at("static/digits.txt").data, "0123456789abcdef");
}

TEST(Zip, DamagedImagesFail) {
  const std::string& zip = FixtureZip();
  // Empty input, plain text, and either half of a valid archive must each fail with an error that
  // starts with "zip: ".
  const std::string cases[] = {"", "not a zip file", zip.substr(0, zip.size() / 2), zip.substr(zip.size() / 2)};
  for (const std::string& image : cases) {
    Unzipped u = Raw_Zip_to_fs(Bytes(image));
    EXPECT_TRUE(u.error.Text().starts_with("zip: ")) << image.size() << ": " << u.error.Text();
  }
}

TEST(Zip, ProgramAssetsHoldTheIndexPage) {
  auto fs = AssetFS();
  ASSERT_TRUE(fs) << fs.error.Text();
  EXPECT_TRUE(fs.value->contains("templates/index.html"));
  // A second call returns the same value as the first.
  EXPECT_EQ(AssetFS().value, fs.value);  // unpacked once
}

TEST(Routes, ComeFromStaticFilesOnly) {
  StaticRoutes routes;
  // Routes are the file paths under the prefix with a leading "/", with FilterRemoveHTML dropping
  // files ending exactly in ".html"; files outside static/ get none.
  ASSERT_TRUE(SetupFiles(routes, Fixture(), "static/", FilterRemoveHTML).Ok());
  std::vector<std::string> paths;
  for (const auto& [path, file] : routes) paths.push_back(path);
  // ".html" gets no route, ".htmlx" does; nothing of templates/.
  EXPECT_EQ(paths, (std::vector<std::string>{"/css/site.css", "/digits.txt", "/js/ws.js", "/page.htmlx"}));
  EXPECT_EQ(routes.at("/js/ws.js").member, "static/js/ws.js");
  EXPECT_EQ(routes.at("/js/ws.js").contentType, "text/javascript; charset=utf-8");

  StaticRoutes all;
  // A prefix without a trailing slash gives the same paths, and filter 0 keeps the .html page.
  ASSERT_TRUE(SetupFiles(all, Fixture(), "static", 0).Ok());
  EXPECT_TRUE(all.contains("/page.html"));
}

TEST(Routes, CleanPathsAndContentTypes) {
  // CleanPath always starts with "/", collapses repeated slashes, drops a trailing one, resolves
  // "." and "..", and stops ".." at the root.
  const std::pair<std::string, std::string> clean[] = {
      {"", "/"}, {"/", "/"}, {"a/b", "/a/b"}, {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"}, {"/../../x", "/x"}};
  for (const auto& [in, out] : clean) EXPECT_EQ(CleanPath(in), out) << in;
  // The type comes from the final name's extension whatever its case; a dot in a directory name
  // does not count, and an unknown or missing extension gives application/octet-stream.
  const std::pair<std::string, std::string> types[] = {
      {"a.css", "text/css; charset=utf-8"}, {"x/y.SVG", "image/svg+xml"}, {"f.woff2", "font/woff2"},
      {"noext", "application/octet-stream"}, {"dir.js/file", "application/octet-stream"},
      {"a.png", "image/png"}};
  for (const auto& [in, out] : types) EXPECT_EQ(ContentType(in), out) << in;
}

// Every field tries to break out of its place in the page (element text, attribute, script string,
// JSON block, list item); only TitleAbout is expected to come out raw.
DataProvider Hostile(bool isWeb) {
  DataProvider p;
  auto& pd = p.ProcessDataProvider;
  pd.Product = "TORVIN";
  pd.Title = "Studio </title><script>alert(1)</script> \"q\" 'a'";
  pd.TitleAbout = "Studio<br>Trusted";
  pd.JSONVars = R"({"a":"</script><script>alert(2)</script>"})";
  pd.IsWeb = isWeb;
  p.Theme = "\";alert(3);//";
  p.IPAddr = {"192.168.1.2", "<b>"};
  p.Plugins = {{"Alpha", "1"}, {"Beta <i>", "2"}};
  return p;
}

TEST(Templates, EscapeEveryValueByContext) {
  auto set = setHTMLTemplates(Fixture(), "templates");
  ASSERT_TRUE(set) << set.error.Text();
  const DataProvider p = Hostile(false);
  auto page = set.value.Render("index.html", TemplateData{p});
  ASSERT_TRUE(page) << page.error.Text();
  const std::string& html = page.value;
  // No field may leave an unescaped script tag anywhere in the page.
  EXPECT_EQ(html.find("<script>alert"), std::string::npos) << html;
  EXPECT_NE(html.find("<title>Studio &lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt; &quot;q&quot; &#39;a&#39;</title>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("title=\"Studio &lt;/title&gt;"), std::string::npos) << html;
  // Inside a script string the double quote becomes \x22, so the string cannot be ended early.
  EXPECT_NE(html.find("var theme = \"\\x22;alert(3);//\""), std::string::npos) << html;
  // The JSON block embedded in a script has its angle brackets written as \x3c and \x3e.
  EXPECT_NE(html.find("\\x3c/script\\x3e\\x3cscript\\x3ealert(2)"), std::string::npos) << html;
  // TitleAbout is inserted as markup, unescaped.
  EXPECT_NE(html.find("<p class=\"about\">Studio<br>Trusted</p>"), std::string::npos) << html;
  EXPECT_NE(html.find("<li>Alpha 1</li><li>Beta &lt;i&gt; 2</li>"), std::string::npos) << html;
  EXPECT_NE(html.find("<li>&lt;b&gt;</li>"), std::string::npos) << html;
  EXPECT_NE(html.find("data-web=\"0\""), std::string::npos);
  // Hooks: procheader comes from templates/process/, the others stay empty.
  EXPECT_NE(html.find("<meta name=\"hook\" content=\"TORVIN\">"), std::string::npos) << html;
  // A hook with no template renders as an empty HTML comment.
  EXPECT_NE(html.find("<!---->"), std::string::npos);
  EXPECT_NE(html.find("<meta name=\"theme\" content=\"&quot;;alert(3);//\">"), std::string::npos) << html;

  const DataProvider web = Hostile(true);
  // IsWeb alone switches the data-web attribute from "0" to "1".
  EXPECT_NE(set.value.Render("index.html", TemplateData{web}).value.find("data-web=\"1\""), std::string::npos);
}

TEST(Templates, SetHasTheHooksAndFiles) {
  // A trailing slash on the folder is accepted too.
  auto set = setHTMLTemplates(Fixture(), "templates/");
  ASSERT_TRUE(set);
  auto names = set.value.Names();
  // The set holds templates by file name, procheader also by its base name, and the other hooks by
  // name although they have no file.
  for (const char* n : {"index.html", "style.html", "procheader", "procheader.html", "procerrordevice",
                        "procasioreset", "procreloaddevice", "procdeclaregeneral", "procdeclareheader"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  }
  const DataProvider p;
  EXPECT_EQ(set.value.Render("procasioreset", TemplateData{p}).value, "<!---->");
  EXPECT_EQ(set.value.Render("nothing.html", TemplateData{p}).error.Text(), "html/template: \"nothing.html\" is undefined");
}

TEST(Templates, BadIncludesFailTheSet) {
  // An include of an unknown name, two templates including each other, and an unclosed section
  // each fail the whole set.
  const std::pair<MemFS, std::string> cases[] = {
      {{{"templates/index.html", {"<p>{{>missing}}</p>"}}}, "template: no template missing included from index.html"},
      {{{"templates/a.html", {"{{>b}}"}}, {"templates/b.html", {"{{>a}}"}}}, "template: a.html: includes itself"},
      {{{"templates/index.html", {"<p>{{#open}}</p>"}}}, "template: index.html: parse error"},
  };
  for (const auto& [fs, error] : cases) EXPECT_EQ(setHTMLTemplates(fs, "templates").error.Text(), error);
}

// dict takes string keys alternating with values; no arguments make an empty dict, an odd count or
// a non-string key is refused.
TEST(Templates, DictPairsArguments) {
  using V = TemplateValue;
  struct Case {
    std::vector<V> args;
    std::string error;
  } cases[] = {
      {{}, ""},
      {{V(std::string("a")), V(int64_t(1)), V(std::string("b")), V(true)}, ""},
      {{V(std::string("a"))}, "invalid dict call"},
      {{V(std::string("a")), V(int64_t(1)), V(std::string("b"))}, "invalid dict call"},
      {{V(int64_t(1)), V(std::string("a"))}, "dict keys must be strings"},
  };
  for (const auto& c : cases) {
    auto d = dict(c.args);
    EXPECT_EQ(d.error.Text(), c.error);
    if (d) {
      EXPECT_EQ(d.value.size(), c.args.size() / 2);
    }
  }
  const V args[] = {V(std::string("Theme")), V(std::string("<dark>"))};
  auto set = setHTMLTemplates(Fixture(), "templates");
  const DataProvider p;
  const Dict extra = dict(args).value;
  // The extra dict supplies Theme to style.html, and its value is still escaped in the attribute.
  EXPECT_NE(set.value.Render("style.html", TemplateData{p}, &extra).value.find("content=\"&lt;dark&gt;\""),
            std::string::npos);
}

TEST(Templates, DoHTMLArguments) {
  auto set = setHTMLTemplates(Fixture(), "templates");
  ASSERT_TRUE(set);
  const DataProvider p;
  using A = HTMLArg;
  struct Case {
    std::vector<A> extra;
    int status;
    std::string error;
    bool style;  // rendered style.html
  } cases[] = {
      {{}, 200, "", false},
      {{A(404)}, 404, "", false},
      {{A(201), A(std::string("style.html"))}, 201, "", true},
      {{A(std::string("style.html"))}, 200, "", true},
      {{A(std::string("style.html")), A(404)}, 0, "doHTML: http code must be first argument", false},
      {{A(404), A(500)}, 0, "doHTML: http code must be first argument", false},
      {{A(404), A(std::string("a")), A(std::string("b"))}, 0,
       "doHTML: template string must be right after http code (or first if none)", false},
      {{A(std::string("none.html"))}, 0, "html/template: \"none.html\" is undefined", false},
  };
  for (const auto& c : cases) {
    // doHTML takes an optional status first, then an optional template name; the defaults are 200
    // and the named page, and any other order is refused.
    auto page = doHTML(set.value, "index.html", TemplateData{p}, c.extra);
    EXPECT_EQ(page.error.Text(), c.error);
    if (!page) continue;
    EXPECT_EQ(page.value.status, c.status);
    EXPECT_EQ(page.value.body.starts_with("<style>"), c.style);
  }
}

// Keys match case-insensitively and unknown ones are ignored; missing or null fields keep the
// defaults, and Data is kept as compact JSON text, "null" when absent. RefID must be an integer
// that fits int64, the message must be one object or null in valid UTF-8, and nesting 129 arrays
// inside Data is too deep, while brackets inside a string do not count.
TEST(Channel, DecodesCommands) {
  struct Case {
    std::string message;
    bool ok;
    int64_t ref = 0;
    std::string cmd = "";
    std::string data = "null";
  } cases[] = {
      {R"({"Cmd":"GetAllParameters","Data":null,"RefID":7})", true, 7, "GetAllParameters"},
      {R"({"refid":5,"cmd":"x","DATA":{"a":[1,2]},"Other":true})", true, 5, "x", R"({"a":[1,2]})"},
      {R"({"RefID":4})", true, 4, ""},
      {R"({"RefID":null,"Cmd":null})", true, 0, ""},
      {"null", true, 0, ""},
      {R"({"RefID":-3,"Cmd":"é"})", true, -3, "é"},
      {"hello", false},
      {"[]", false},
      {R"("text")", false},
      {R"({"RefID":"7"})", false},
      {R"({"RefID":1.5})", false},
      {R"({"RefID":1e30})", false},
      {R"({"RefID":99999999999999999999})", false},
      {R"({"RefID":18446744073709551615})", false},
      {R"({"Cmd":5})", false},
      {R"({"Cmd":"x"} trailing)", false},
      {"{\"Cmd\":\"\xff\xfe\"}", false},
      {std::string(200, '[') + std::string(200, ']'), false},
      {R"({"Cmd":"x","Data":)" + std::string(129, '[') + std::string(129, ']') + "}", false},
      {R"({"Cmd":"x","Data":")" + std::string(300, '[') + "\"}", true, 0, "x", "\"" + std::string(300, '[') + "\""},
  };
  for (const auto& c : cases) {
    auto cmd = DecodeProcessCmd(c.message);
    // ASSERT here ends the test at the first case whose success or failure is wrong, since the
    // value fields would be meaningless.
    ASSERT_EQ(cmd.error.Ok(), c.ok) << c.message;
    if (!c.ok) continue;
    EXPECT_EQ(cmd.value.RefId, c.ref) << c.message;
    EXPECT_EQ(cmd.value.Cmd, c.cmd) << c.message;
    EXPECT_EQ(cmd.value.Data, c.data) << c.message;
  }
}

// Keeps every frame in memory and never reports itself closed, so the channel's writes can be
// inspected.
class Recorder final : public MessageWriter {
 public:
  Error WriteText(std::string text) override {
    written.push_back(std::move(text));
    return {};
  }
  bool Closed() const override { return false; }
  std::vector<std::string> written;
};

TEST(Channel, AnswersThatCannotBeEncodedFallBack) {
  Recorder r;
  // A string that is not valid UTF-8 cannot be encoded, so WriteData fails and sends nothing.
  EXPECT_FALSE(WriteData(r, Json{{"Data", "\xff"}}).Ok());
  EXPECT_TRUE(r.written.empty());
  // When the error answer itself cannot be encoded, a fixed newline-terminated error object is
  // sent in its place.
  wsquorl_analyze_error(r, Json{{"RefID", 1}, {"Cmd", "x"}, {"Data", "\xff"}, {"Error", "e"}});
  EXPECT_EQ(r.written, std::vector<std::string>{"{\"Error\":\"Invalid JSON data\"}\n"});
  // PushCommand writes Cmd then Data, with Data null when no payload is given.
  EXPECT_EQ(PushCommand("UpdateTheme", "dark").dump(), R"({"Cmd":"UpdateTheme","Data":"dark"})");
  EXPECT_EQ(PushCommand("AsioReset").dump(), R"({"Cmd":"AsioReset","Data":null})");
}

}  // namespace
}  // namespace mirlot::test
