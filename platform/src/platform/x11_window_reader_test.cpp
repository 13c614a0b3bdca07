// The window reader against real windows of the display harness.
// GoogleTest first: Xlib defines macros (None, Bool) that clash with its names.
// clang-format off
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "platform/window_reader.h"
// clang-format on

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/x11_test_windows.h"

namespace recorder::platform {
namespace {

using testing::eventually;
using testing::TestWindows;

constexpr unsigned long kBlue = 0x3080c0;  // R 0x30, G 0x80, B 0xc0
constexpr unsigned long kOrange = 0xe07020;

// The pixel at (x, y) as 0xRRGGBB.
unsigned long pixel(const WindowPicture& picture, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = picture.pixels + y * picture.stride + x * 4;
  return (static_cast<unsigned long>(p[2]) << 16) | (static_cast<unsigned long>(p[1]) << 8) | p[0];
}

// Whether every pixel is `colour`; the window's background is all a bare window shows.
bool all_of_colour(const WindowPicture& picture, unsigned long colour) {
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    for (std::uint32_t x = 0; x < picture.width; ++x) {
      if (pixel(picture, x, y) != colour) return false;
    }
  }
  return true;
}

std::unique_ptr<WindowReader> reader_for(const std::string& title, std::optional<Window> xid,
                                         bool cursor = false, bool include_border = false) {
  WindowReaderOptions options;
  options.query = {title, "", "", WindowPriority::Title};
  if (xid) options.xid = *xid;
  options.cursor = cursor;
  options.include_border = include_border;
  auto reader = open_window_reader(std::move(options));
  if (!reader) throw std::runtime_error(reader.error().to_string());
  return std::move(*reader);
}

// Reads until the picture is `width` x `height` of one `colour`.
bool shows(WindowReader& reader, unsigned width, unsigned height, unsigned long colour) {
  return eventually([&] {
    auto read = reader.read();
    return read.state == WindowReadState::Shown && read.picture.width == width &&
           read.picture.height == height && all_of_colour(read.picture, colour);
  });
}

bool shows_nothing(WindowReader& reader) {
  return eventually([&] { return reader.read().state == WindowReadState::NoWindow; });
}

TEST(WindowReader, ReadsThePaintedWindowAndFollowsItsResize) {
  TestWindows windows;
  Window w = windows.create(
      {.title = "tolvar reader resize", .width = 160, .height = 90, .background = kBlue});
  auto reader = reader_for("tolvar reader resize", w);
  EXPECT_TRUE(shows(*reader, 160, 90, kBlue));

  windows.resize(w, 240, 130);
  EXPECT_TRUE(shows(*reader, 240, 130, kBlue));
  windows.resize(w, 100, 60);
  EXPECT_TRUE(shows(*reader, 100, 60, kBlue));
}

TEST(WindowReader, AnUnmappedWindowGivesNothingUntilItIsMappedAgain) {
  TestWindows windows;
  Window w = windows.create({.title = "tolvar reader unmap", .background = kBlue});
  auto reader = reader_for("tolvar reader unmap", w);
  ASSERT_TRUE(shows(*reader, 120, 80, kBlue));

  windows.unmap(w);
  EXPECT_TRUE(shows_nothing(*reader));
  windows.map(w);
  EXPECT_TRUE(shows(*reader, 120, 80, kBlue));
}

TEST(WindowReader, AClosedWindowGivesNothingAndAMatchingNewWindowIsPickedUp) {
  TestWindows windows;
  Window first = windows.create({.title = "tolvar reader reopen", .background = kBlue});
  auto reader = reader_for("tolvar reader reopen", first);
  ASSERT_TRUE(shows(*reader, 120, 80, kBlue));

  windows.destroy(first);
  EXPECT_TRUE(shows_nothing(*reader));
  windows.create(
      {.title = "tolvar reader reopen", .width = 90, .height = 70, .background = kOrange});
  EXPECT_TRUE(shows(*reader, 90, 70, kOrange));
}

TEST(WindowReader, AWindowThatAppearsAfterTheReaderIsPickedUp) {
  auto reader = reader_for("tolvar reader later", std::nullopt);
  EXPECT_EQ(reader->read().state, WindowReadState::NoWindow);
  TestWindows windows;
  windows.create({.title = "tolvar reader later", .background = kOrange});
  EXPECT_TRUE(shows(*reader, 120, 80, kOrange));
}

TEST(WindowReader, TheCursorIsDrawnOnlyWhenAsked) {
  TestWindows windows;
  Window w = windows.create({.title = "tolvar reader cursor", .background = kBlue});
  auto plain = reader_for("tolvar reader cursor", w, false);
  auto with_cursor = reader_for("tolvar reader cursor", w, true);
  ASSERT_TRUE(shows(*plain, 120, 80, kBlue));
  windows.point_at(w, 60, 40);

  EXPECT_TRUE(eventually([&] {
    auto read = with_cursor->read();
    return read.state == WindowReadState::Shown && !all_of_colour(read.picture, kBlue);
  })) << "no cursor pixels over the window";
  EXPECT_TRUE(shows(*plain, 120, 80, kBlue));
}

TEST(WindowReader, TheBorderIncludesTheWindowManagersFrame) {
  TestWindows windows;
  Window w = windows.create({.title = "tolvar reader border", .background = kBlue});
  auto client = reader_for("tolvar reader border", w, false, false);
  ASSERT_TRUE(shows(*client, 120, 80, kBlue));
  EXPECT_TRUE(eventually([&] {
    // Made again each time: the frame is looked up when the reader takes the window, and
    // the window manager reparents the window a moment after it is mapped.
    auto framed = reader_for("tolvar reader border", w, false, true);
    auto read = framed->read();
    // openbox puts a title bar above the client.
    return read.state == WindowReadState::Shown && read.picture.width >= 120 &&
           read.picture.height > 80 && !all_of_colour(read.picture, kBlue);
  }));
}

// Shared memory segments this process made (System V, as MIT-SHM uses them).
int own_shm_segments() {
  std::ifstream list("/proc/sysvipc/shm");
  std::string line;
  std::getline(list, line);  // the header
  int count = 0;
  while (std::getline(list, line)) {
    std::istringstream fields(line);
    long key = 0, id = 0, perms = 0, size = 0, cpid = 0;
    fields >> key >> id >> perms >> size >> cpid;
    count += cpid == getpid();
  }
  return count;
}

TEST(WindowReader, DroppingTheReaderFreesItsSharedMemory) {
  TestWindows windows;
  Window w = windows.create({.title = "tolvar reader shm", .background = kBlue});
  const int before = own_shm_segments();
  {
    auto reader = reader_for("tolvar reader shm", w);
    ASSERT_TRUE(shows(*reader, 120, 80, kBlue));
    windows.resize(w, 300, 200);  // a larger picture takes a new segment
    ASSERT_TRUE(shows(*reader, 300, 200, kBlue));
    EXPECT_EQ(own_shm_segments(), before + 1);
  }
  EXPECT_TRUE(eventually([&] { return own_shm_segments() == before; }));
}

}  // namespace
}  // namespace recorder::platform
