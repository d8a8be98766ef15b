/*
 * Creates, runs and tears down the library instances for a device. Each instance is built by
 * createInstance (storage folder, parameters, access, then web server), stored in Instances_, and
 * its native handle is passed to the device. Stop reverses this, closing page clients before
 * instances and instances before the bus. The instance list and bus are guarded by instMu_, and
 * the page connections by a separate mu_. The index-taking methods check against Instances_ under
 * instMu_, so they return index errors once Stop has cleared the list.
 */
#include "devices/main_process.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "log/log.h"
#include "perm/access.h"
#include "platform/paths.h"

namespace mirlot::devices {

using logging::Fatal;
using logging::Level;
using logging::Severity;

MainProcess::MainProcess(std::shared_ptr<library::ProcessLibrary> library) : library_(std::move(library)) {}

std::string MainProcess::GetProductName() const {
  std::string name = library_->GetName();
  // Upper-cased byte by byte; a library named "eq" gives "EQ TESK".
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
  return name + " TESK";
}

void MainProcess::Start(DeviceBase& device, int count, unsigned framesPerChunk, const std::string& adminPassword) {
  std::lock_guard lock(instMu_);
  // A bus is kept only when the library makes one; otherwise bus_ is left as it was.
  if (auto bus = library_->NewBus()) bus_ = std::move(bus.value);
  const auto& records = device.GetDeviceInstances();
  // Clamping makes records[i] valid for every i below count; a negative count creates nothing.
  count = std::clamp(count, 0, static_cast<int>(records.size()));
  Instances_.clear();
  Instances_.reserve(count);
  for (int i = 0; i < count; ++i) {
    auto made = createInstance(device.GetName(), i, framesPerChunk, records[i], adminPassword);
    // Fatal ends the program, so the lines below only ever see a made instance.
    if (!made) Fatal("Failed to create instance %v: %s", i, made.error.Text());
    // The native handle is taken before the instance is moved into the list.
    void* native = made.value.instance->Native();
    Instances_.push_back({records[i].UUID, std::move(made.value.instance), made.value.webserver,
                          static_cast<unsigned>(records[i].HttpPort)});
    device.AddDriveInstance(native);
  }
}

Result<MainProcess::Created> MainProcess::createInstance(const std::string& deviceName, int index,
                                                         unsigned framesPerChunk, const DeviceInstance& rec,
                                                         const std::string& adminPassword) {
  std::string storage;
  // With no config home the storage path stays empty and no folder is made.
  if (const std::string home = platform::ConfigHome(); !home.empty()) {
    const auto dir = std::filesystem::path(home) / "MIRLOT" / GetProductName() / "common";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) Fatal("Can not create storage directory %s: %v", dir.string(), ec.message());
    storage = dir.string();
  }
  auto params = library_->NewParameters();
  if (!params) Fatal("Can not create parameters: %v", params.error.Text());
  // The index is zero-based and the name one-based: device "Dev" at index 0 gives "Dev channel_1".
  params.value->Set("STATE_FILENAME", Format("%s channel_%d", deviceName, index + 1));
  if (bus_) params.value->SetBus(*bus_);
  auto instance = library_->CreateInstance2(*params.value, storage, 0, framesPerChunk);
  // The parameters object is closed whether or not the instance was made.
  params.value->Close();
  if (!instance) return instance.error;
  Created out;
  out.instance = std::move(instance.value);
  // The account is in place before the instance's server listens, so a page
  // never meets an instance that is open for a moment at each device start.
  if (!adminPassword.empty()) {
    if (Error e = setupAccess(*out.instance, adminPassword)) return e;
  }
  // Port 0 means no web server, and webserver stays null.
  if (rec.HttpPort != 0) {
    auto server = out.instance->Webserver(static_cast<unsigned>(rec.HttpPort), 0);
    if (!server) return server.error;
    out.webserver = server.value;
  }
  return out;
}

void MainProcess::Stop() {
  std::lock_guard lock(instMu_);
  // The connection list is copied under mu_ so that closing clients does not hold mu_. instMu_
  // stays held throughout, so AddClient cannot add a client meanwhile.
  std::vector<std::shared_ptr<commands::ProcessConnection>> connections;
  {
    std::lock_guard c(mu_);
    connections = connections_;
  }
  for (auto& c : connections) c->CloseAllClient();
  for (auto& inst : Instances_) inst.instance->Close();
  Instances_.clear();
  if (bus_) {
    bus_->Close();
    bus_.reset();
  }
}

Error MainProcess::UpdatePort(unsigned port, int index) {
  std::lock_guard lock(instMu_);
  if (index < 0 || index >= static_cast<int>(Instances_.size())) return Error(std::string(kErrInvalidIndex));
  MainProcessInstance& inst = Instances_[index];
  // The current server is stopped with a minimal timeout before the new port is tried.
  if (inst.webserver) inst.webserver->Stop(std::chrono::nanoseconds(1));
  // Restarts on httpport, the last port that ran; if that also fails, the instance is left with no
  // server.
  auto reopenPrevious = [&] {
    inst.webserver = nullptr;
    if (inst.httpport == 0) return;  // it had none
    auto previous = inst.instance->Webserver(inst.httpport, 0);
    inst.webserver = previous ? previous.value : nullptr;
  };
  auto server = inst.instance->Webserver(port, 0);
  if (!server) {
    Level(Severity::Error, "%s", server.error.Text());
    reopenPrevious();
    return server.error;
  }
  inst.webserver = server.value;
  // A server that was created but is not running did not get the port; httpport changes only on
  // success.
  if (inst.webserver->Status().running) {
    inst.httpport = port;
    return {};
  }
  // The failed server holds no port, but it is still listed on the instance.
  inst.webserver->Stop(std::chrono::nanoseconds(1));
  reopenPrevious();
  return Error(Format("HTTP port %v already used", port));
}

Error MainProcess::SaveInstance(int index) {
  std::lock_guard lock(instMu_);
  if (index < 0 || index >= static_cast<int>(Instances_.size())) return Error(std::string(kErrInvalidIndex));
  // The result of SaveState is not checked.
  Instances_[index].instance->SaveState();
  return {};
}

Result<std::shared_ptr<commands::CommandClient>> MainProcess::NewClient(int index) {
  std::lock_guard lock(instMu_);
  if (index < 0 || index >= static_cast<int>(Instances_.size())) return Error(std::string(kErrNewClientIndex));
  return commands::NewClient(*Instances_[index].instance);
}

Error MainProcess::AddClient(commands::ProcessConnection& connection, int index) {
  std::lock_guard lock(instMu_);
  // Creating and storing the client under instMu_ keeps Stop from running between the two steps.
  if (index < 0 || index >= static_cast<int>(Instances_.size())) return Error(std::string(kErrNewClientIndex));
  auto client = commands::NewClient(*Instances_[index].instance);
  if (!client) return client.error;
  connection.AddClient(static_cast<size_t>(index), client.value);
  return {};
}

Error MainProcess::setupAccess(library::ProcessInstance& instance, const std::string& password) {
  auto client = commands::NewClient(instance);
  if (!client) return client.error;
  if (password.empty()) {
    // No account is set up for an empty password; either way, the unlogged access below allows
    // preset loading only.
    client.value->SetupAdmin(std::nullopt, true);
  } else {
    client.value->SetupAdmin(commands::SetupAccount{"admin", password}, true);
  }
  perm::Access unlogged;
  unlogged.LoadPreset = true;
  client.value->SetupUnloggedAccess(unlogged);
  client.value->Close();
  return {};
}

Error MainProcess::SetupAdmin(const std::string& password) {
  std::lock_guard lock(instMu_);
  for (auto& inst : Instances_) {
    // Stops at the first failure; instances before it keep the new settings.
    if (Error e = setupAccess(*inst.instance, password)) return e;
  }
  return {};
}

void MainProcess::RegisterConnection(std::shared_ptr<commands::ProcessConnection> connection) {
  std::lock_guard lock(mu_);
  connections_.push_back(std::move(connection));
}

void MainProcess::UnregisterConnection(const commands::ProcessConnection* connection) {
  std::lock_guard lock(mu_);
  // Compares by identity; only the first matching entry is removed, and an unknown pointer is
  // ignored.
  auto it = std::find_if(connections_.begin(), connections_.end(),
                         [&](const auto& c) { return c.get() == connection; });
  if (it != connections_.end()) connections_.erase(it);
}

size_t MainProcess::InstanceCount() const {
  std::lock_guard lock(instMu_);
  return Instances_.size();
}

std::vector<MainProcessInstance> MainProcess::Instances() const {
  std::lock_guard lock(instMu_);
  // A copy of the records; the instance and server handles inside are shared pointers.
  return Instances_;
}

void MainProcess::Close() { library_->Close(); }

}  // namespace mirlot::devices
