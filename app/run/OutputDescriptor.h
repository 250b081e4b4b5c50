#pragma once
// Where the program's lines go (standard output, a transcript), as a
// descriptor the GUI thread writes to without ever waiting on its reader.
#include <string>

struct TOutputDescriptor {
  int Fd = -1;
  bool Own = false;     // opened here, closed by whoever takes it
  bool Socket = false;  // written with send, which can be told not to wait
  // No description of our own could be had for a pipe: write only what
  // poll says fits (PIPE_BUF once it is writable), never more.
  bool Guarded = false;
  int Error = 0;  // set: every write fails with this (a pipe with no reader left)
};

// Fd as it is for a file or a block device, which have no reader to wait
// for and whose offset is shared with whoever opened them; for a pipe, a
// FIFO or a terminal a description of our own with O_NONBLOCK, so the one
// the shell shares with us stays blocking.
TOutputDescriptor WritableWithoutWaiting(int Fd);

// One write of what fits now; -1 with errno (EAGAIN: wait until writable).
long WriteWhatFits(const TOutputDescriptor& Out, const char* Data, unsigned long Size);
