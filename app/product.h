// The product description: everything particular to TORVIN.QZ (names,
// version, ports, panel indicators, meters, buttons, the JSON variable
// document the pages subscribe to, the autorun name rule). The rest of the
// application sees it only through ProcessInfo, ProcessJSONServer,
// ProcessDevice and ProcessInitWebView, so another product can be hosted by
// replacing this file's implementation alone.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace mirlot::library {
class ProcessLibrary;
}

namespace mirlot::app {

/// An indicator in the top border of an instance's panel.
struct Top {
  std::string ID;
  std::string Title;
  std::string Type;  // "boolean" or "dominate"; anything else draws nothing
  bool Invert = false;
  std::string Variable;
  std::string VariableShow;
};

/// A meter of an instance's panel.
struct Vu {
  std::string Type;  // empty: level meter; "att": gain reduction
  std::string Variable;
  std::string VariablePeak;
  std::string VariableVu;
  std::string VariableGate;
  std::string VariableShow;
  int InValueWarnth = 0;
  std::string BypassVar;
  float Min = 0, Max = 0;
  float Precision = 0, StepMinor = 0, StepMajor = 0;
  std::string Dims;  // channel or band names separated by "|"
  std::string Title;
};

/// A switch on an instance's panel.
struct Button {
  std::string ID;
  std::string Title;
  std::string Type = "onoff";
  std::string LabelOn;
  std::string LabelOff;
  bool Invert = false;
  std::string Variable;
  std::string VariableShow;
};

/// Whether a product button is shown on the device page.
struct ButtonsDisplay {
  std::string ID;
  bool Display = false;
};

/// The product description as handed to page templates.
struct ProcessDataProvider {
  std::string Product;
  std::string Title;
  std::string TitleAbout;  // trusted HTML
  std::string Version;
  std::vector<Top> Tops;
  std::vector<Vu> Vus;
  std::vector<Button> Buttons;
  std::string JSONVars;
  bool IsWeb = false;
};

class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;
  virtual Error CreateAutorun() = 0;
  virtual Error DeleteAutorun() = 0;
  virtual std::vector<Button> GetButton() const = 0;
  virtual std::vector<ButtonsDisplay> GetButtonsDisplay() const = 0;
  virtual unsigned GetHTTPport() const = 0;
  virtual std::string GetJSONVars() const = 0;
  virtual std::string GetLongName() const = 0;
  virtual std::string GetShortName() const = 0;
  virtual std::string GetTitle() const = 0;
  virtual std::vector<Top> GetTop() const = 0;
  virtual std::string GetVersion() const = 0;
  virtual std::vector<Vu> GetVu() const = 0;
  virtual unsigned GetWebHTTPport() const = 0;
  virtual bool HasAutoRun() const = 0;
};

/// Where the system's device events reach the product.
class ProcessDevice {
 public:
  virtual ~ProcessDevice() = default;
  /// Device thread: a device was read or created.
  virtual void InitDevice(const std::string& device_name, int used_instances, const std::string& device_key) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

/// "%s %s" of the title and the device name with every run of characters
/// outside [a-zA-Z0-9_] replaced by one "_".
std::string AutorunName(std::string_view title, std::string_view device_name);

class Process_Torvin final : public ProcessInfo, public ProcessDevice {
 public:
  /// `library` is the loaded processing library; its name gives the short name.
  explicit Process_Torvin(std::shared_ptr<library::ProcessLibrary> library);

  Error CreateAutorun() override;
  Error DeleteAutorun() override;
  std::vector<Button> GetButton() const override;
  std::vector<ButtonsDisplay> GetButtonsDisplay() const override;
  unsigned GetHTTPport() const override { return 50001; }
  std::string GetJSONVars() const override;
  std::string GetLongName() const override;
  std::string GetShortName() const override;
  std::string GetTitle() const override;
  std::vector<Top> GetTop() const override;
  std::string GetVersion() const override { return "1.3.18"; }
  std::vector<Vu> GetVu() const override;
  unsigned GetWebHTTPport() const override { return 50000; }
  bool HasAutoRun() const override;

  /// Same text as GetTitle; the autorun name is built from it.
  std::string GetName() const { return GetTitle(); }

  /// Stores the device and clears device_loaded; tells the device listener
  /// the name (the tray shows it).
  void InitDevice(const std::string& device_name, int used_instances, const std::string& device_key) override;
  /// Called with the device name at each InitDevice, on the device thread.
  /// Set before the device manager exists.
  void SetDeviceListener(std::function<void(const std::string&)> listener) { deviceListener_ = std::move(listener); }
  void Start() override;
  void Stop() override;

  bool DeviceLoaded() const;
  std::string DeviceName() const;
  int UsedInstances() const;

 private:
  /// The autorun entry's name for the current device (AutorunName).
  std::string autorunName() const;

  std::shared_ptr<library::ProcessLibrary> library_;
  mutable std::mutex mutex_;  // guards everything below: the device thread writes, the window reads
  std::string devicename_;
  std::string key_device_;
  int usedinst_ = 0;
  bool device_loaded_ = false;
  std::function<void(const std::string&)> deviceListener_;
};

}  // namespace mirlot::app
