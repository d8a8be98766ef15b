/*
 * Loads the processing library and plugin modules as shared objects and resolves their exports, by
 * a name prefix, into function tables. Load opens the first candidate path that loads and fills
 * detail::Tables through Resolver; if a required export is missing, it closes the module again.
 * The finished tables are shared read-only by ProcessLibrary and every object it hands out.
 * ProcessLibrary forwards its queries to those tables and creates parameters, buses, web servers
 * and instances. CreateInstance2 picks the init export, applies initial metadata, starts the
 * update thread and waits until it is ready. LoadPlugin runs the same resolution with a fixed
 * prefix into Plugin::Table.
 */
#include "library/library.h"

#include <filesystem>
#include <utility>

#include "library/instance.h"
#include "platform/paths.h"

namespace mirlot::library {
namespace {

namespace fs = std::filesystem;

// A null pointer from the library becomes an empty string.
std::string CopyText(const char* text) { return text ? std::string(text) : std::string(); }

// The directory of the module holding this code: the program itself when the
// library module is linked statically.
std::string OwnModuleDirectory() {
  // The address of a static in this module identifies the module whose path ModulePathOf reports;
  // parent_path keeps only its directory.
  static const int anchor = 0;
  return fs::path(platform::ModulePathOf(&anchor)).parent_path().string();
}

struct Opened {
  platform::DynLib handle;
  std::string path;
};

// Candidate files in search order. The current directory is never one of
// them: a relative path with a directory part is only looked for under the
// module's directory, and only a bare file name goes to the loader's search.
std::vector<std::string> Candidates(const std::string& library) {
  fs::path given(library);
  // ".so" is appended to the last component: "lib/proc" becomes "lib/proc.so", and "proc" becomes
  // "proc.so".
  fs::path file = given.filename().string() + ".so";
  fs::path relative = given.parent_path() / file;
  std::vector<std::string> out;
  // An absolute path is the only candidate.
  if (relative.is_absolute()) {
    out.push_back(relative.string());
    return out;
  }
  std::string own = OwnModuleDirectory();
  // A relative path is joined to the module's directory: "lib/proc" under "/opt/app" gives
  // "/opt/app/lib/proc.so". If the directory is unknown, this candidate is skipped.
  if (!own.empty()) out.push_back((fs::path(own) / relative).string());
  // Only a bare name also goes to the loader's own search, so "proc" yields two candidates and
  // "lib/proc" yields one.
  if (!given.has_parent_path()) out.push_back(file.string());
  return out;
}

Result<Opened> OpenFirst(const std::string& library) {
  for (const std::string& path : Candidates(library)) {
    std::string reason;
    platform::DynLib handle = platform::OpenLibrary(path, &reason);
    if (handle.handle) return Opened{handle, path};
    // Each failed candidate is logged with the loader's reason before the next one is tried.
    logging::Level(logging::Severity::Verb5, "Load %s: %s", path, reason);
  }
  // Reached when every candidate fails, and also when there are none, as with a relative path that
  // has a directory part but no known module directory.
  return Error(std::string(kErrCanNotLoad));
}

// Looks exports up as prefix + name. A missing required export marks the
// resolution failed; an optional group stops at its first absent export.
class Resolver {
 public:
  Resolver(platform::DynLib handle, std::string prefix) : handle_(handle), prefix_(std::move(prefix)) {}

  bool failed() const { return failed_; }

  template <class F>
  void Require(F*& slot, const char* name) {
    // After the first required export is missing, later Require calls leave their slots untouched
    // and log nothing more.
    if (failed_) return;
    slot = reinterpret_cast<F*>(Find(name));
    if (!slot) {
      failed_ = true;
      logging::Level(logging::Severity::Verb5, "Missing export %s%s", prefix_, name);
    }
  }

  template <class F>
  struct Entry {
    // The slot is held by reference so that Take writes straight into the table being filled.
    F*& slot;
    const char* name;
  };
  template <class F>
  static Entry<F> E(F*& slot, const char* name) {
    return {slot, name};
  }

  /// Fills the group's slots in order up to the first absent export.
  template <class... F>
  void Group(Entry<F>... entries) {
    // The && fold stops at the first Take that returns false. For NewBus, FreeBus, SetInstanceBus:
    // if FreeBus is absent, SetInstanceBus is never looked up while NewBus stays set. An optional
    // group never sets failed_.
    if (failed_) return;
    (Take(entries) && ...);
  }

 private:
  template <class F>
  bool Take(Entry<F> e) {
    e.slot = reinterpret_cast<F*>(Find(e.name));
    return e.slot != nullptr;
  }
  // Exports are found as prefix followed by name: prefix P and name GetVersion look up
  // PGetVersion.
  void* Find(const char* name) { return platform::LibrarySymbol(handle_, (prefix_ + name).c_str()); }

  platform::DynLib handle_;
  std::string prefix_;
  bool failed_ = false;
};

// Required exports and groups are resolved in this order. Once a required export fails, every
// later Require and Group is skipped.
detail::Tables Resolve(Resolver& r) {
  using R = Resolver;
  detail::Tables t;
  auto& b = t.basic;
  r.Require(b.GetVersion, "GetVersion");
  r.Require(b.GetChunkSizeInFrames, "GetChunkSizeInFrames");
  r.Require(b.GetChannelCount, "GetChannelCount");
  r.Require(b.GetAudioInputCount, "GetAudioInputCount");
  r.Require(b.GetAudioOutputCount, "GetAudioOutputCount");
  r.Require(b.GetSampleRate, "GetSampleRate");
  r.Require(b.SetLogSeverity, "SetLogSeverity");
  r.Require(b.SetLoggerCallback, "SetLoggerCallback");
  r.Group(R::E(b.GetPossibleChunkSizeInFrames, "GetPossibleChunkSizeInFrames"));

  auto& p = t.parameters;
  r.Require(p.NewParameters, "NewParameters");
  r.Require(p.FreeParameters, "FreeParameters");
  r.Require(p.SetParameter, "SetParameter");
  r.Require(p.GetParameter, "GetParameter");
  r.Require(p.FreeParameterValue, "FreeParameterValue");
  // NewBus checks both NewBus and FreeBus before handing out a bus.
  r.Group(R::E(p.NewBus, "NewBus"), R::E(p.FreeBus, "FreeBus"), R::E(p.SetInstanceBus, "SetInstanceBus"));
  r.Group(R::E(p.SetPresetManager, "SetPresetManager"));

  auto& i = t.instance;
  r.Require(i.InitProcess2, "InitProcess2");
  r.Require(i.ExitProcess, "ExitProcess");
  r.Require(i.StartUpdateThread, "StartUpdateThread");
  r.Require(i.WaitUpdateThreadReady, "WaitUpdateThreadReady");
  r.Require(i.StopUpdateThread, "StopUpdateThread");
  r.Require(i.ProcessAudio, "ProcessAudio");
  r.Require(i.ProcessAudio_Planar, "ProcessAudio_Planar");
  r.Require(i.GetBufferIn, "GetBufferIn");
  r.Require(i.GetBufferOut, "GetBufferOut");
  r.Require(i.GetEstimatedDelay, "GetEstimatedDelay");
  r.Group(R::E(i.SaveState, "SaveState"));
  // "GetMetadataInfos"/"FreeMetadataInfos" follow in this group but nothing
  // uses them, so the lookup ends with its first member.
  r.Group(R::E(i.SetMetadata, "SetMetadata"));
  r.Group(R::E(i.PresetManager_InformChange, "PresetManager_InformChange"));
  r.Group(R::E(i.TerminateProcess, "TerminateProcess"));
  // GetProcessChunkFrames is looked up only when InitProcess3 is found; otherwise GetChunkFrames
  // falls back to the default chunk size.
  r.Group(R::E(i.InitProcess3, "InitProcess3"), R::E(i.GetProcessChunkFrames, "GetProcessChunkFrames"));

  auto& c = t.client;
  r.Require(c.NewClient, "NewClient");
  r.Require(c.DeleteClient, "DeleteClient");
  r.Require(c.ProcessJson, "ProcessJson");
  r.Require(c.FreeJsonAnswer, "FreeJsonAnswer");

  auto& w = t.webserver;
  // Webserver_tcp2 is found only if the other three are; HasWebServer tests only the first.
  r.Group(R::E(w.Webserver, "Webserver"), R::E(w.Webserver_Stop, "Webserver_Stop"),
          R::E(w.Webserver_Status, "Webserver_Status"), R::E(w.Webserver_tcp2, "Webserver_tcp2"));

  auto& v = t.convert;
  r.Require(v.AudioConvertFrom, "AudioConvertFrom");
  r.Require(v.AudioConvertTo, "AudioConvertTo");
  r.Require(v.StereoToMono, "StereoToMono");
  r.Require(v.MonoToStereo, "MonoToStereo");
  r.Require(v.StereoToMono_Planar, "StereoToMono_Planar");
  r.Require(v.MonoToStereo_Planar, "MonoToStereo_Planar");
  r.Require(v.AudioMonoFromLiveStereo, "AudioMonoFromLiveStereo");
  r.Require(v.AudioMonoToLiveStereo, "AudioMonoToLiveStereo");
  return t;
}

// Plugin getters whose export was not resolved report kErrMissingFunction instead of calling
// through a null pointer.
Result<unsigned> CallOptional(abi::PluginValue* f) {
  if (!f) return Error(std::string(kErrMissingFunction));
  return f();
}

}  // namespace

Result<std::shared_ptr<ProcessLibrary>> Load(const LibraryConfig& config) {
  Result<Opened> opened = OpenFirst(config.Library);
  if (!opened) return opened.error;
  Resolver resolver(opened.value.handle, config.Prefix);
  detail::Tables tables = Resolve(resolver);
  // When a required export is missing, the module is closed at once and the partly filled tables
  // are dropped.
  if (resolver.failed()) {
    platform::CloseLibrary(opened.value.handle);
    return Error(std::string(kErrMissingFunction));
  }
  // The tables are copied once into a const shared object, which the library and the objects it
  // creates share.
  return std::make_shared<ProcessLibrary>(config.Name, opened.value.handle, std::move(opened.value.path),
                                          std::make_shared<const detail::Tables>(tables));
}

ProcessLibrary::ProcessLibrary(std::string name, platform::DynLib handle, std::string path,
                               std::shared_ptr<const detail::Tables> tables)
    : name_(std::move(name)), handle_(handle), path_(std::move(path)), tables_(std::move(tables)) {}

ProcessLibrary::~ProcessLibrary() { Close(); }

void ProcessLibrary::Close() { platform::CloseLibrary(handle_); }

void* ProcessLibrary::GetAudioConvertFrom_Native() const { return tables_->convert.AudioConvertFrom; }
void* ProcessLibrary::GetAudioConvertTo_Native() const { return tables_->convert.AudioConvertTo; }
void* ProcessLibrary::GetAudioMonoFromLiveStereo_Native() const { return tables_->convert.AudioMonoFromLiveStereo; }
void* ProcessLibrary::GetAudioMonoToLiveStereo_Native() const { return tables_->convert.AudioMonoToLiveStereo; }
void* ProcessLibrary::GetMonoToStereo_Native() const { return tables_->convert.MonoToStereo; }
void* ProcessLibrary::GetMonoToStereo_Planar_Native() const { return tables_->convert.MonoToStereo_Planar; }
void* ProcessLibrary::GetProcessAudio_Native() const { return reinterpret_cast<void*>(tables_->instance.ProcessAudio); }
void* ProcessLibrary::GetProcessAudio_Planar_Native() const { return tables_->instance.ProcessAudio_Planar; }
void* ProcessLibrary::GetStereoToMono_Native() const { return tables_->convert.StereoToMono; }
void* ProcessLibrary::GetStereoToMono_Planar_Native() const { return tables_->convert.StereoToMono_Planar; }

unsigned ProcessLibrary::GetAudioInputCount() const { return tables_->basic.GetAudioInputCount(); }
unsigned ProcessLibrary::GetAudioOutputCount() const { return tables_->basic.GetAudioOutputCount(); }
unsigned ProcessLibrary::GetChannelCount() const { return tables_->basic.GetChannelCount(); }
unsigned ProcessLibrary::GetChunkSizeInFrames() const { return tables_->basic.GetChunkSizeInFrames(); }
unsigned ProcessLibrary::GetSampleRate() const { return tables_->basic.GetSampleRate(); }
std::string ProcessLibrary::GetVersion() const { return CopyText(tables_->basic.GetVersion()); }
bool ProcessLibrary::HasWebServer() const { return tables_->webserver.Webserver != nullptr; }

std::vector<unsigned> ProcessLibrary::GetPossibleChunkSizeInFrames() const {
  // Without the export, the only size offered is the default chunk size.
  if (!tables_->basic.GetPossibleChunkSizeInFrames) return {GetChunkSizeInFrames()};
  std::vector<unsigned> sizes;
  const unsigned* list = tables_->basic.GetPossibleChunkSizeInFrames();
  // The library's list ends at 0: {256, 512, 0} gives {256, 512}, and a null list gives an empty
  // vector.
  for (; list && *list != 0; ++list) sizes.push_back(*list);
  return sizes;
}

Result<std::unique_ptr<ProcessBus>> ProcessLibrary::NewBus() {
  const auto& p = tables_->parameters;
  // Both exports are required because a ProcessBus frees its handle through FreeBus.
  if (!p.NewBus || !p.FreeBus) return Error(std::string(kErrMissingFunction));
  abi::Handle handle = p.NewBus();
  if (!handle) return Error(std::string(kErrFailed));
  return std::make_unique<ProcessBus>(tables_, handle);
}

Result<std::unique_ptr<ProcessParameters>> ProcessLibrary::NewParameters() {
  abi::Handle handle = tables_->parameters.NewParameters();
  if (!handle) return Error(std::string(kErrFailed));
  return std::make_unique<ProcessParameters>(tables_, handle);
}

void ProcessLibrary::RegisterLogger(logging::LibraryLogger* logger) {
  // The library may log from inside SetLoggerCallback, and host_log takes the
  // shared side of the lock: the callback is handed over after the exclusive
  // side is released.
  logging::RegisterLibraryLogger(logger);
  tables_->basic.SetLoggerCallback(&host_log);
}

void ProcessLibrary::SetLogSeverity(int severity) {
  // The severity is stored here as well as passed to the library.
  severity_ = severity;
  tables_->basic.SetLogSeverity(severity);
}

Result<std::shared_ptr<InstanceWebServer>> ProcessLibrary::Webserver(unsigned a, unsigned b, const std::string& text,
                                                                     unsigned c, ProcessParameters& params) {
  if (!tables_->webserver.Webserver_tcp2) return Error(std::string(kErrMissingFunction));
  std::int64_t id = tables_->webserver.Webserver_tcp2(a, b, text.c_str(), c, params.Native());
  if (id == -1) return Error(std::string(kErrFailed));
  // A library-level server has no owner list, so no instance's Close stops it.
  return std::make_shared<InstanceWebServer>(tables_, id, nullptr);
}

Result<std::unique_ptr<ProcessInstance>> ProcessLibrary::CreateInstance(ProcessParameters& params,
                                                                        const std::string& storage_dir,
                                                                        int update_value) {
  // Asking for the default size means the chunk check in CreateInstance2 always passes when
  // InitProcess3 is absent.
  return CreateInstance2(params, storage_dir, update_value, GetChunkSizeInFrames());
}

Result<std::unique_ptr<ProcessInstance>> ProcessLibrary::CreateInstance2(ProcessParameters& params,
                                                                         const std::string& storage_dir,
                                                                         int update_value, unsigned frames_per_chunk) {
  const auto& t = tables_->instance;
  abi::Handle handle = nullptr;
  if (t.InitProcess3) {
    handle = t.InitProcess3(storage_dir.c_str(), params.Native(), static_cast<int>(frames_per_chunk));
  } else {
    // InitProcess2 cannot take a chunk size: with a default of 512, a request for 256 fails with
    // kErrUnsupportedChunk.
    if (frames_per_chunk != GetChunkSizeInFrames()) return Error(std::string(kErrUnsupportedChunk));
    handle = t.InitProcess2(storage_dir.c_str(), params.Native());
  }
  if (!handle) return Error(std::string(kErrFailed));

  auto instance = std::make_unique<ProcessInstance>(tables_, handle);
  for (const auto& [key, value] : params.GetInitialMetadata()) {
    // A metadata entry that cannot be set is logged and does not fail the creation.
    if (Error e = instance->SetMetadata(key, value)) {
      logging::Level(logging::Severity::Warn, "SetMetadata %s: %v", key, e);
    }
  }
  // If no thread can be started, Close still exits the instance, so the handle is not left open.
  if (!instance->StartUpdateThread(update_value)) {
    instance->Close();
    return Error(std::string(kErrFailed));
  }
  const auto timeout =
      params.Get("FILE_MODE").empty() ? std::chrono::milliseconds(3000) : std::chrono::milliseconds(20000);
  if (Error e = instance->WaitUpdateThreadReady(timeout)) {
    // Terminate is called before Close, which then stops and joins the update thread and exits the
    // instance; the timeout error is returned.
    instance->Terminate();
    instance->Close();
    return e;
  }
  return instance;
}

Plugin::Plugin(platform::DynLib handle, std::string path, const Table& table)
    : handle_(handle), path_(std::move(path)), table_(table) {}

Plugin::~Plugin() { Close(); }

void Plugin::Close() { platform::CloseLibrary(handle_); }

Result<unsigned> Plugin::GetAudioInputCount() const { return CallOptional(table_.GetAudioInputCount); }
Result<unsigned> Plugin::GetAudioOutputCount() const { return CallOptional(table_.GetAudioOutputCount); }
Result<unsigned> Plugin::GetChannelCount() const { return CallOptional(table_.GetChannelCount); }
Result<unsigned> Plugin::GetFlags() const { return CallOptional(table_.GetFlags); }
Result<unsigned> Plugin::GetInsertPosition() const { return CallOptional(table_.GetInsertPosition); }
Result<unsigned> Plugin::GetSampleRate() const { return CallOptional(table_.GetSampleRate); }
std::string Plugin::GetName() const { return CopyText(table_.GetName()); }
std::string Plugin::GetVersion() const { return CopyText(table_.GetVersion()); }

Result<std::shared_ptr<Plugin>> LoadPlugin(const PluginConfig& config) {
  Result<Opened> opened = OpenFirst(config.Library);
  if (!opened) return opened.error;
  // Plugins are always resolved with this fixed prefix, whatever the config says.
  Resolver r(opened.value.handle, "MIRLOT_Plugin_");
  Plugin::Table t;
  r.Require(t.GetVersion, "GetVersion");
  r.Require(t.GetName, "GetName");
  // The numeric getters form one group: if GetChannelCount is absent, the getters after it are
  // never looked up.
  r.Group(Resolver::E(t.GetFlags, "GetFlags"), Resolver::E(t.GetChannelCount, "GetChannelCount"),
          Resolver::E(t.GetAudioInputCount, "GetAudioInputCount"),
          Resolver::E(t.GetAudioOutputCount, "GetAudioOutputCount"), Resolver::E(t.GetSampleRate, "GetSampleRate"),
          Resolver::E(t.GetInsertPosition, "GetInsertPosition"));
  if (r.failed()) {
    platform::CloseLibrary(opened.value.handle);
    return Error(std::string(kErrMissingFunction));
  }
  // The table is copied into the Plugin, which owns the module handle from here on.
  return std::make_shared<Plugin>(opened.value.handle, std::move(opened.value.path), t);
}

}  // namespace mirlot::library
