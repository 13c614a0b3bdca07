#include "lumbra/sources/frame_source.h"

#include <obs/obs.h>
#include <obs/util/platform.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "log.h"
#include "lumbra/utils/obs_call.h"

namespace lumbra {
namespace {

constexpr std::string_view kTarget = "lumbra::sources::frame_source";

using Clock = std::chrono::steady_clock;

struct FrameSourceType {
  std::string id;
  std::mutex mutex;  // guards factory
  std::shared_ptr<const FrameProviderFactory> factory;
};

struct FrameSourceTypes {
  std::mutex mutex;  // guards types
  std::unordered_map<std::string, std::unique_ptr<FrameSourceType>> types;
};

FrameSourceTypes& frame_source_types() {
  static auto* types = new FrameSourceTypes();  // never destroyed: libobs keeps pointers in
  return *types;                                // until it shuts down
}

FrameSourceType& type_entry(std::string_view id) {
  auto& types = frame_source_types();
  std::lock_guard lock(types.mutex);
  auto& entry = types.types[std::string(id)];
  if (!entry) {
    entry = std::make_unique<FrameSourceType>();
    entry->id = std::string(id);
  }
  return *entry;
}

std::chrono::nanoseconds canvas_frame_period() {
  obs_video_info video{};
  if (obs_get_video_info(&video) && video.fps_num > 0 && video.fps_den > 0) {
    return std::chrono::nanoseconds(1'000'000'000LL * video.fps_den / video.fps_num);
  }
  return std::chrono::nanoseconds(1'000'000'000LL / 30);
}

// What one source's thread made of its provider's first answers, shared with those who
// wait for it.
class FirstFrameState {
 public:
  void settle(FirstFrame outcome) {
    {
      std::lock_guard lock(mutex_);
      if (outcome_) return;
      outcome_ = outcome;
    }
    settled_.notify_all();
  }

  FirstFrame wait(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    settled_.wait_for(lock, bound, [this] { return outcome_.has_value(); });
    return outcome_.value_or(FirstFrame::Pending);
  }

 private:
  std::mutex mutex_;
  std::condition_variable settled_;
  std::optional<FirstFrame> outcome_;  // guarded by mutex_; set once
};

// The private data of one source.
class FrameSource {
 public:
  FrameSource(obs_source_t* source, std::unique_ptr<FrameProvider> provider)
      : source_(source), provider_(std::move(provider)), period_(canvas_frame_period()) {}

  // From libobs's first video tick of the source, or from await_first_frame once the source
  // has been made, whichever comes first: never while libobs is still creating the source,
  // so the thread never hands a frame to a source still being made. OBS or video thread.
  void start() {
    if (!provider_) return;
    std::call_once(started_,
                   [this] { thread_ = std::jthread([this](std::stop_token stop) { run(stop); }); });
  }

  // None without a provider: no picture will come.
  std::shared_ptr<FirstFrameState> first_frame() const {
    return provider_ ? first_frame_ : nullptr;
  }

 private:
  void run(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "lumbra-frames");
    std::mutex mutex;
    std::condition_variable_any wake;
    obs_source_frame frame{};
    frame.full_range = true;
    bool showing = false;
    // The first read at once: a recording that starts as soon as the source is made shows
    // its picture from the first frame, even at a frame a second.
    auto next = Clock::now();
    while (!stop.stop_requested()) {
      deliver(frame, showing);
      next += period_;
      // Behind by more than a frame (a slow read): start again from now, no burst.
      if (auto now = Clock::now(); now > next + period_) next = now;
      std::unique_lock lock(mutex);
      if (wake.wait_until(lock, stop, next, [] { return false; })) return;
    }
  }

  // One read of the provider, handed to libobs.
  void deliver(obs_source_frame& frame, bool& showing) {
    ProvidedFrame got;
    try {
      got = provider_->next_frame();
    } catch (...) {
      return;
    }
    if (got.status == FrameStatus::Picture) {
      frame.data[0] = const_cast<std::uint8_t*>(got.picture.data);
      frame.linesize[0] = got.picture.linesize;
      frame.width = got.picture.width;
      frame.height = got.picture.height;
      frame.format = got.picture.alpha ? VIDEO_FORMAT_BGRA : VIDEO_FORMAT_BGRX;
      frame.timestamp = os_gettime_ns();
      obs_source_output_video(source_, &frame);
      showing = true;
      settle(FirstFrame::Shown);
    } else if (got.status == FrameStatus::Gone) {
      if (showing) obs_source_output_video(source_, nullptr);
      showing = false;
      settle(FirstFrame::Gone);
    }
  }

  void settle(FirstFrame outcome) {
    if (settled_) return;
    settled_ = true;
    first_frame_->settle(outcome);
  }

  obs_source_t* source_;  // not owned: libobs owns the source and destroys this data with it
  std::unique_ptr<FrameProvider> provider_;
  std::chrono::nanoseconds period_;
  std::shared_ptr<FirstFrameState> first_frame_ = std::make_shared<FirstFrameState>();
  bool settled_ = false;  // the source's thread only
  std::once_flag started_;
  std::jthread thread_;  // last: stopped and joined before the provider goes
};

// The data of `source` when it is of a frame source type; else null. OBS thread.
FrameSource* frame_source_of(obs_source_t* source) {
  const char* id = obs_source_get_id(source);
  if (id == nullptr) return nullptr;
  auto& types = frame_source_types();
  {
    std::lock_guard lock(types.mutex);
    auto found = types.types.find(id);
    if (found == types.types.end() || obs_source_get_type_data(source) != found->second.get()) {
      return nullptr;
    }
  }
  return static_cast<FrameSource*>(obs_obj_get_data(source));
}

const char* frame_source_name(void*) {
  return "Lumbra frame source";
}

void* frame_source_create(obs_data_t* settings, obs_source_t* source) {
  auto* type = static_cast<FrameSourceType*>(obs_source_get_type_data(source));
  std::shared_ptr<const FrameProviderFactory> factory;
  {
    std::lock_guard lock(type->mutex);
    factory = type->factory;
  }
  std::unique_ptr<FrameProvider> provider;
  try {
    const char* json = obs_data_get_json(settings);
    if (factory) provider = (*factory)(json != nullptr ? json : "{}");
  } catch (const std::exception& error) {
    support::log_event(support::Level::Warn, kTarget,
                       std::string("frame source has no provider: ") + error.what());
  } catch (...) {
    support::log_event(support::Level::Warn, kTarget, "frame source has no provider");
  }
  obs_source_set_async_unbuffered(source, true);
  // Ownership passes to libobs, which hands the pointer back to frame_source_destroy.
  return std::make_unique<FrameSource>(source, std::move(provider)).release();
}

void frame_source_destroy(void* data) {
  std::unique_ptr<FrameSource>(static_cast<FrameSource*>(data));
}

void frame_source_tick(void* data, float) {
  try {
    static_cast<FrameSource*>(data)->start();
  } catch (...) {
    // No thread: the source stays blank.
  }
}

// On the OBS thread.
void register_type(FrameSourceType& type) {
  if (obs_source_get_display_name(type.id.c_str()) != nullptr) return;
  obs_source_info info{};
  info.id = type.id.c_str();
  info.type = OBS_SOURCE_TYPE_INPUT;
  info.output_flags = OBS_SOURCE_ASYNC_VIDEO | OBS_SOURCE_DO_NOT_DUPLICATE;
  info.get_name = &frame_source_name;
  info.create = &frame_source_create;
  info.destroy = &frame_source_destroy;
  info.video_tick = &frame_source_tick;
  info.type_data = &type;
  obs_register_source(&info);
}

}  // namespace

std::expected<void, ObsWrapperError> register_frame_source_type(const ObsRuntime& runtime,
                                                                std::string_view id,
                                                                FrameProviderFactory factory) {
  FrameSourceType& type = type_entry(id);
  {
    std::lock_guard lock(type.mutex);
    type.factory = std::make_shared<const FrameProviderFactory>(std::move(factory));
  }
  return call_on_obs_thread(runtime, [&type] { register_type(type); });
}

std::expected<FirstFrame, ObsWrapperError> await_first_frame(const ObsSourceRef& source,
                                                             std::chrono::milliseconds bound) {
  auto state = call_on_obs_thread(
      source.runtime(), [pointer = source.as_ptr()]() -> std::shared_ptr<FirstFrameState> {
        FrameSource* frames = frame_source_of(pointer.get());
        if (frames == nullptr) return nullptr;
        frames->start();
        return frames->first_frame();
      });
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state) return FirstFrame::NoProvider;
  return (*state)->wait(bound);
}

}  // namespace lumbra
