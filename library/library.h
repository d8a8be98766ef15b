// Loading the processing library and its plug-ins.
//
// The processing library is a separate shared object ("<base>.so") with a
// flat C interface whose exports all begin with one prefix ("torvin_").
// Load finds the file, resolves its exports into six function tables and
// returns a ProcessLibrary; the run-time objects made from it (parameters,
// bus, instances, clients, web servers) are in library/instance.h.
//
// Threads: Load, LoadPlugin and Close run on the main thread during start-up
// and shutdown. The tables never change after loading, so every other
// operation may be called from any thread. A library is never unloaded:
// Close forgets the handle, the code stays mapped, and addresses handed to
// the audio host or callbacks still running inside the library stay valid.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "library/tables.h"
#include "log/log.h"
#include "platform/dynlib.h"

namespace mirlot::library {

// Error texts other modules compare word for word.
inline constexpr std::string_view kErrCanNotLoad = "can not load dynamic library";
inline constexpr std::string_view kErrSymbolNotFound = "symbol not found";
inline constexpr std::string_view kErrMissingFunction = "missing function in dynamic library";
inline constexpr std::string_view kErrFailed = "failed";
inline constexpr std::string_view kErrTimeout = "timeout";
inline constexpr std::string_view kErrUnsupportedChunk = "unsupported frames per chunk";

/// Which processing library to load. `Library` is the file's base name,
/// optionally with a directory ("sub/mirlot.torvin.qz"); ".so" is appended.
struct LibraryConfig {
  std::string Name;       // what GetName answers
  std::string Library;    // base name of the file, optionally with a directory
  std::string Prefix;     // export prefix, e.g. "torvin_"
  std::string Shortname;  // product short name (not used for loading)
};

/// Which plug-in to load; its exports always use the prefix "MIRLOT_Plugin_".
struct PluginConfig {
  std::string Name;
  std::string Library;
  std::string Shortname;
};

class ProcessParameters;
class ProcessBus;
class ProcessInstance;
class InstanceWebServer;

/// One loaded processing library. Counts and rates are asked of the library
/// on every call, nothing is cached.
class ProcessLibrary {
 public:
  ProcessLibrary(std::string name, platform::DynLib handle, std::string path,
                 std::shared_ptr<const detail::Tables> tables);
  ~ProcessLibrary();
  ProcessLibrary(const ProcessLibrary&) = delete;
  ProcessLibrary& operator=(const ProcessLibrary&) = delete;

  /// Forgets the module handle (the library stays mapped). A second Close
  /// does nothing. A closed library must not be used again.
  void Close();

  /// CreateInstance2 with the library's default chunk size.
  Result<std::unique_ptr<ProcessInstance>> CreateInstance(ProcessParameters& params, const std::string& storage_dir,
                                                          int update_value);
  /// Creates an instance, starts its update thread and waits until the
  /// library reports it ready: 3 s, or 20 s when the parameter "FILE_MODE" is
  /// set. Errors: kErrUnsupportedChunk (no "InitProcess3" and `frames_per_chunk`
  /// is not the default; nothing is created), kErrFailed (null handle),
  /// kErrTimeout (the half-made instance is torn down first: its update thread
  /// has ended when this returns). Blocks for up to the ready wait.
  Result<std::unique_ptr<ProcessInstance>> CreateInstance2(ProcessParameters& params, const std::string& storage_dir,
                                                           int update_value, unsigned frames_per_chunk);

  /// Raw addresses of exports that the audio host calls itself (the
  /// signatures are the host core's business).
  void* GetAudioConvertFrom_Native() const;
  void* GetAudioConvertTo_Native() const;
  void* GetAudioMonoFromLiveStereo_Native() const;
  void* GetAudioMonoToLiveStereo_Native() const;
  void* GetMonoToStereo_Native() const;
  void* GetMonoToStereo_Planar_Native() const;
  void* GetProcessAudio_Native() const;
  void* GetProcessAudio_Planar_Native() const;
  void* GetStereoToMono_Native() const;
  void* GetStereoToMono_Planar_Native() const;

  /// Audio inputs and outputs per instance; each has GetChannelCount channels.
  unsigned GetAudioInputCount() const;
  unsigned GetAudioOutputCount() const;
  unsigned GetChannelCount() const;
  /// The library's default frames per processing chunk.
  unsigned GetChunkSizeInFrames() const;
  /// The path the module was loaded from, as it was tried.
  const std::string& GetLibraryPath() const { return path_; }
  /// The `Name` it was loaded under (not asked of the library).
  const std::string& GetName() const { return name_; }
  /// The chunk sizes the library accepts, in its order (possibly none);
  /// without the export, the single default size.
  std::vector<unsigned> GetPossibleChunkSizeInFrames() const;
  unsigned GetSampleRate() const;
  /// The library's own version text.
  std::string GetVersion() const;
  /// The library runs per-instance web servers ("Webserver" export found).
  bool HasWebServer() const;

  /// Errors: kErrMissingFunction without the bus exports, kErrFailed on a null handle.
  Result<std::unique_ptr<ProcessBus>> NewBus();
  /// Errors: kErrFailed on a null handle.
  Result<std::unique_ptr<ProcessParameters>> NewParameters();

  /// Makes `logger` the one the library's messages go to (for every loaded
  /// library: host_log is process-wide), then hands host_log to the library.
  /// The logger must stay alive until it is replaced.
  void RegisterLogger(logging::LibraryLogger* logger);
  /// Passes the log level (1..10) to the library.
  void SetLogSeverity(int severity);
  int LogSeverity() const { return severity_; }

  /// A library-level web server ("Webserver_tcp2"); the arguments are the
  /// library's. Errors: kErrMissingFunction without the export, kErrFailed
  /// when the library answers -1.
  Result<std::shared_ptr<InstanceWebServer>> Webserver(unsigned a, unsigned b, const std::string& text, unsigned c,
                                                       ProcessParameters& params);

  /// The resolved tables, for the run-time objects.
  const std::shared_ptr<const detail::Tables>& tables() const { return tables_; }

 private:
  std::string name_;
  platform::DynLib handle_;
  std::string path_;
  std::shared_ptr<const detail::Tables> tables_;
  int severity_ = 0;
};

/// Finds "<base>.so" and resolves the tables with `config.Prefix`.
/// Search: the directory of the module that contains this code (the program,
/// when linked statically), then the loader's own search with the bare file
/// name when `Library` has no directory part, or the path itself when it is
/// absolute. The current directory is never searched. The first file that
/// loads is the one used. Errors: kErrCanNotLoad when no candidate loads,
/// kErrMissingFunction when a required export is absent.
Result<std::shared_ptr<ProcessLibrary>> Load(const LibraryConfig& config);

/// A loaded plug-in (prefix "MIRLOT_Plugin_"). Getters of optional exports
/// answer kErrMissingFunction when the plug-in lacks them.
class Plugin {
 public:
  struct Table {
    abi::PluginText* GetVersion = nullptr;
    abi::PluginText* GetName = nullptr;
    abi::PluginValue* GetFlags = nullptr;
    abi::PluginValue* GetChannelCount = nullptr;
    abi::PluginValue* GetAudioInputCount = nullptr;
    abi::PluginValue* GetAudioOutputCount = nullptr;
    abi::PluginValue* GetSampleRate = nullptr;
    abi::PluginValue* GetInsertPosition = nullptr;
  };

  Plugin(platform::DynLib handle, std::string path, const Table& table);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  /// Forgets the module handle; a second Close does nothing.
  void Close();
  Result<unsigned> GetAudioInputCount() const;
  Result<unsigned> GetAudioOutputCount() const;
  Result<unsigned> GetChannelCount() const;
  /// The plug-in's flags and insert position, passed on unread.
  Result<unsigned> GetFlags() const;
  Result<unsigned> GetInsertPosition() const;
  std::string GetName() const;
  Result<unsigned> GetSampleRate() const;
  std::string GetVersion() const;
  const std::string& GetLibraryPath() const { return path_; }

 private:
  platform::DynLib handle_;
  std::string path_;
  Table table_;
};

/// Same file search as Load, then the plug-in table.
Result<std::shared_ptr<Plugin>> LoadPlugin(const PluginConfig& config);

}  // namespace mirlot::library
