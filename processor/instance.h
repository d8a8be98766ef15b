// One processing instance: its audio chain, its state (settings, the preset
// on air, the processor name), the meters as the pages read them, and the
// JSON protocol its clients speak.
//
// Threads: ProcessPlanar/ProcessInterleaved on one audio thread at a time;
// Handle, SaveState, metadata and web servers on any other thread (one
// control mutex orders them; the audio thread never takes it); the update
// loop on the thread the host lends to StartUpdateThread.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "processor/access.h"
#include "processor/chain.h"
#include "processor/params.h"
#include "processor/store.h"

namespace mirlot::torvin {

inline constexpr const char* kVersion = "1.0.0";
inline constexpr const char* kProduct = "TORVIN.QZ";

/// What one client carries between requests.
struct Session {
  bool host = false;       ///< a client of the host: every right
  bool logged_in = false;  ///< a web visitor who logged in
  std::optional<Json> last_change;
};

/// The answer to one request.
struct Answer {
  std::string text;
  bool save = false;  ///< the instance state changed and should be saved
};

class Instance : public std::enable_shared_from_this<Instance> {
 public:
  struct Options {
    std::filesystem::path storage;
    std::string state_file;  ///< as given by the host; made safe here
    std::shared_ptr<std::mutex> preset_lock;
    std::optional<HostCallbacks> host_presets;
    int chunk = 256;
  };
  static std::shared_ptr<Instance> Create(Options options);

  int Chunk() const { return chunk_; }
  static unsigned Latency() { return static_cast<unsigned>(Chain::Latency()); }
  /// [rt] One chunk of planar stereo.
  void ProcessPlanar(const float* const* in, float* const* out);
  /// [rt] One chunk of interleaved stereo; null pointers mean the own buffers.
  void ProcessInterleaved(const float* in, float* out);
  float* BufferIn() { return buffer_in_.data(); }
  float* BufferOut() { return buffer_out_.data(); }

  /// Meter updates every `period_ms` until StopUpdate (also one made before).
  void RunUpdateLoop(int period_ms);
  /// 0 once the update loop has started, -1 after the time-out.
  int WaitUpdateReady(int timeout_ms);
  void StopUpdate();

  /// One JSON request of a client.
  Answer Handle(Session& session, const std::string& request);
  /// Writes the state file; false without a state file name or on failure.
  bool SaveState();
  void SetMetadata(const std::string& key, const std::string& value);
  std::vector<std::string> MetadataKeys();
  /// The host changed or removed a preset in its storage.
  void PresetChanged(const std::string& name, int kind);

  /// Web servers made for this instance, stopped when it exits.
  void AddServer(int64_t id);
  std::vector<int64_t> TakeServers();
  /// Name, preset on air and meters, for the status page.
  Json Summary();

 private:
  explicit Instance(Options options);
  struct Outcome;
  void LoadState();
  Json StateJson() const;
  void PublishLocked();
  void UpdateMeters(double dt);
  Json Variable(const std::string& key);
  Json PresetList();
  Json VuTree();
  std::optional<Preset> ReadUserPreset(const std::string& name, Json* descr);
  Json Dispatch(Session& s, const std::string& cmd, const Json& arg, bool& save);
  Json Read(const Json& arg, const std::string& cmd, Rights rights);
  Json Set(const Json& arg, Rights rights, bool& save);
  Json AuthCommand(Session& s, const Json& arg, Rights rights);

  Options options_;
  const int chunk_;
  std::filesystem::path state_path_;
  std::unique_ptr<PresetStore> store_;
  Auth auth_;

  std::mutex control_;  // state below; never taken by the audio thread
  std::string name_ = "Torvin.QZ";
  Settings settings_;
  Preset preset_;
  Json presetinfo_;
  bool preset_changed_ = false;
  Json metadata_ = Json::object();
  std::vector<int64_t> servers_;

  std::unique_ptr<Chain> chain_;
  std::vector<float> buffer_in_, buffer_out_, planar_;

  std::mutex update_;
  std::condition_variable update_cv_;
  bool update_started_ = false, update_stop_ = false;

  struct MeterView {
    struct Reading {
      double pk = -100, hold = -100, age = 0;  // age: seconds since the hold was refreshed
    };
    Reading in[2], out[2], agc[2], band[kBands], limiter;
    double in_ms[2] = {}, out_ms[2] = {};  // mean square behind the VU reading
    bool agc_gated = false, band_gated = false;
  };
  std::mutex meters_;
  MeterView view_;
};

}  // namespace mirlot::torvin
