#pragma once
// Keeping writers away from a file while a command reads it.
#include "platform/system.h"

// Holds the named file (a link never followed) so that nobody can write it
// until let_writers_in: on Linux a read lease, which the system refuses while
// anyone has the file open for writing (a shared mapping included) and which
// any later open for writing breaks; on Windows the file opened with reading
// alone shared, so that no one can open it for writing, or delete or rename
// it, meanwhile. held is the identity of the file held. Returns false with
// errno set when it can't be held: EAGAIN when someone has it open for
// writing, otherwise why the system can't hold it.
bool keep_writers_out(const char* name, file_identity& held);

// Whether nobody opened the held file for writing since it was held.
bool writers_stayed_out();

// Gives the file up again.
void let_writers_in();
