// `ObsSourceRef`: the owned handle of one libobs source (a monitor, window, game or audio
// capture, or a filter), with its settings, hotkey data, signal channels and attached
// filters. Copies share everything; the source is released on the OBS thread when the last
// holder of its pointer goes (copies, the signal manager, filter guards, pending calls).
// Any thread may use a handle; every libobs call runs on the OBS thread and the caller waits.
#pragma once

#include <obs/obs.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumbra/data/obs_data.h"
#include "lumbra/object_ops.h"
#include "lumbra/sources/source_signals.h"

namespace lumbra {

struct ObsFilterGuardPair;
class ObsFilterRef;

// The answer of a source's "get_hooked" procedure (game capture).
struct ObsHookInfo {
  bool hooked = false;
  std::string title;
  std::string class_name;  // the procedure's "class"
  std::string executable;
  bool operator==(const ObsHookInfo&) const = default;
};

class ObsSourceRef : public ObsObjectOps {
 public:
  // `ObsSourceRef::new`: creates the source on the OBS thread from the record's id, name,
  // settings (NULL when absent) and hotkey data (a new empty object when absent), reads its
  // settings back as the stored settings, and connects its signal channels.
  // NullPointer (no text) when the type id is not registered (libobs 29 would make a
  // placeholder) or libobs makes no source; InvocationError when the OBS thread cannot run
  // a step. Nothing remains on failure.
  static std::expected<ObsSourceRef, ObsWrapperError> create(ObsObjectInfo info,
                                                             ObsRuntime runtime);

  // ObsObjectOps
  std::unique_ptr<ObsObjectOps> clone_boxed() const override;
  std::string debug() const override;
  void replace_settings(ImmutableObsData data) override;
  void replace_hotkey_data(ImmutableObsData data) override;
  const ObsRuntime& runtime() const override { return runtime_; }
  ImmutableObsData settings() const override;
  ImmutableObsData hotkey_data() const override;
  ObsString id() const override { return id_; }
  ObsString name() const override { return name_; }
  std::expected<void, ObsWrapperError> update_settings(ObsData data) override;

  // A new holder of the source that shares its release guard.
  const ObsSourcePtr& as_ptr() const { return source_; }
  const std::shared_ptr<ObsSourceSignals>& signal_manager() const { return signal_manager_; }

  // Copies of the attached filters, in the order attached.
  std::vector<ObsFilterGuardPair> filters() const;
  // Attaches `filter` (`obs_source_filter_add`); it stays attached until the last copy of
  // its guard goes. FilterAlreadyApplied when the same libobs filter is attached already.
  std::expected<void, ObsWrapperError> apply_filter(const ObsFilterRef& filter);

  // libobs's answers, one OBS-thread call each; InvocationError when it cannot run.
  std::expected<bool, ObsWrapperError> is_invalid() const;
  std::expected<bool, ObsWrapperError> is_showing() const;
  std::expected<bool, ObsWrapperError> is_active() const;
  // (width, height)
  std::expected<std::pair<std::uint32_t, std::uint32_t>, ObsWrapperError> size() const;
  // Passed to libobs unchanged (a linear multiplier, a flag, a mixer bit mask).
  std::expected<void, ObsWrapperError> set_volume(float volume) const;
  std::expected<void, ObsWrapperError> set_muted(bool muted) const;
  std::expected<void, ObsWrapperError> set_audio_mixers(std::uint32_t mixers) const;
  // The source's current settings as libobs holds them, as JSON text (lossy UTF-8);
  // NullPointer when libobs gives no settings or no text.
  std::expected<std::string, ObsWrapperError> settings_json() const;
  // The source's type id as libobs reports it (lossy UTF-8).
  std::expected<std::string, ObsWrapperError> obs_type_id() const;
  // nullopt when the source's type has no "get_hooked" procedure. Unexpected
  // "get_hooked omitted hooked" when the answer lacks "hooked"; the text items' errors are
  // those of read_calldata_string.
  std::expected<std::optional<ObsHookInfo>, ObsWrapperError> hook_info() const;

 private:
  struct Stored;

  ObsSourceRef(ObsSourcePtr source, ObsRuntime runtime, std::shared_ptr<Stored> stored,
               ObsString id, ObsString name, std::shared_ptr<ObsSourceSignals> signal_manager)
      : source_(std::move(source)),
        runtime_(std::move(runtime)),
        stored_(std::move(stored)),
        id_(std::move(id)),
        name_(std::move(name)),
        signal_manager_(std::move(signal_manager)) {}

  template <typename F>
  auto call(F&& f) const;

  // Destroyed bottom-up: the signal manager disconnects first, the source holder goes last.
  ObsSourcePtr source_;
  ObsRuntime runtime_;
  std::shared_ptr<Stored> stored_;  // settings, hotkey data, filters; shared by copies
  ObsString id_;
  ObsString name_;
  std::shared_ptr<ObsSourceSignals> signal_manager_;
};

// A filter: a source of a filter type, attached to other sources with apply_filter.
class ObsFilterRef {
 public:
  // Creates the filter's source like ObsSourceRef::create (same failures).
  static std::expected<ObsFilterRef, ObsWrapperError> create(ObsObjectInfo info,
                                                             ObsRuntime runtime);
  explicit ObsFilterRef(ObsSourceRef inner) : inner_(std::move(inner)) {}

  const ObsSourceRef& inner() const { return inner_; }
  std::string debug() const { return "ObsFilterRef { inner: " + inner_.debug() + " }"; }

 private:
  ObsSourceRef inner_;
};

// The pair (source, filter) a filter attachment undoes.
struct ObsFilterAttachmentKind {
  using Pointer = std::pair<obs_source_t*, obs_source_t*>;
  static constexpr std::string_view kGuardName = "_ObsRemoveFilterOnDrop";
  static constexpr std::string_view kTarget = "lumbra::sources::filter";
  static void release(Pointer attached) {
    obs_source_filter_remove(attached.first, attached.second);
  }
};

// One attached filter: the filter and the shared guard that detaches it (on the OBS thread)
// when its last copy goes. The guard keeps both sources alive until then.
struct ObsFilterGuardPair {
  ObsFilterRef filter;
  ObsPtr<ObsFilterAttachmentKind> _guard;
};

}  // namespace lumbra
