// Renders the index page the way the program's servers do: the packed
// assets, the real template set and the product's description, for the
// page tests that run without the whole program.
//
//   render_page host|web [THEME]   -> the page on standard output
#include <cstdio>
#include <iostream>
#include <string>

#include "app/product.h"
#include "web/templates.h"
#include "web/webutils.h"

int main(int argc, char** argv) {
  using namespace mirlot;
  if (argc < 2 || (std::string(argv[1]) != "host" && std::string(argv[1]) != "web")) {
    std::cerr << "usage: render_page host|web [THEME]\n";
    return 2;
  }
  const bool isWeb = std::string(argv[1]) == "web";
  // The description does not need the library for what pages show.
  app::Process_Torvin product(nullptr);
  web::DataProvider data;
  auto& p = data.ProcessDataProvider;
  p.Product = "TORVIN.QZ";
  p.Title = "MIRLOT TORVIN.QZ (Asio Mode)";
  p.TitleAbout = "MIRLOT TORVIN.QZ<br>Station Host";
  p.Version = product.GetVersion();
  p.Tops = product.GetTop();
  p.Vus = product.GetVu();
  p.Buttons = product.GetButton();
  p.JSONVars = product.GetJSONVars();
  p.IsWeb = isWeb;
  data.Theme = argc > 2 ? argv[2] : "";
  if (!isWeb) data.IPAddr = {"127.0.0.1", "192.0.2.10"};
  data.Processes = {{"TORVIN.QZ", "1.0.0"}};

  auto fs = web::AssetFS();
  if (!fs) {
    std::cerr << fs.error.Text() << "\n";
    return 1;
  }
  auto set = web::setHTMLTemplates(*fs.value, "templates");
  if (!set) {
    std::cerr << set.error.Text() << "\n";
    return 1;
  }
  auto page = set.value.Render("index.html", web::TemplateData{data});
  if (!page) {
    std::cerr << page.error.Text() << "\n";
    return 1;
  }
  std::fwrite(page.value.data(), 1, page.value.size(), stdout);
  return 0;
}
