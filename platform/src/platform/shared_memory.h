// The process's own System V shared memory calls: every segment the process creates, whoever in
// it does, is its owner's alone and goes with the process, however the process ends.
//
// The X server's image transfers (MIT-SHM) go through such segments, and they hold the screen's
// pixels. libobs's screen capture (xshm_input) made its segment with mode 0777: measured here,
// another user (uid 65534) attached it during a monitor recording and read the screen, and a
// process killed with SIGKILL left it, still readable, until the machine restarted.
//
// shared_memory.cpp defines shmget and shmat in place of the C library's, and every executable
// that links this layer exports them (platform/CMakeLists.txt), so that the libraries it loads
// (libobs's capture plugins, Mesa) bind to them as the layer's own code does:
// - shmget: a segment it creates gets its owner's permissions only (the mode asked for, less
//   every group and other bit), from the first moment;
// - shmat: once a segment that this process created is attached, it is marked for removal
//   (IPC_RMID). Linux lets a marked segment still be attached (the X server attaches it after
//   the client), and removes it once the last attachment goes: when the process ends in any way,
//   SIGKILL and std::_Exit included, and the X server lets go of its client's resources.
// A segment the process created and never attached is not marked; a display-loss ending marks
// those too (display_watch.h). The real calls are the C library's, found past the executable.
#pragma once
