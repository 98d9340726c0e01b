/*
 * Finds the file a command name would start, the way execvp finds it, and turns an execve error
 * into words about that file. find_command_file walks the PATH itself. runs_through_shell and
 * describe_unstartable_file read the file's first bytes, its ELF identification or a "#!" line,
 * and for an ELF program also its program headers, to name the loader it asks for.
 * describe_unstartable_file checks these causes in order: not executable, missing interpreter,
 * missing loader, another machine, and otherwise the plain error text. No state is kept between
 * calls, and each function opens and closes the file itself.
 */
#include "platform/posix/command_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

// stat follows symbolic links, so a link to a regular file counts, while a folder of the command's
// name is passed over.
static bool is_regular_file(const char* path)
{
    struct stat status;
    return stat(path, &status) == 0 && S_ISREG(status.st_mode);
}

bool find_command_file(const char* name, char* path, size_t size)
{
    const char* search = getenv("PATH");
    if (!search)
        search = "/bin:/usr/bin";
    bool found = false;
    // Each pass takes one entry, up to the next ':' or the end of the string. For example,
    // "/usr/bin::/bin" gives /usr/bin, then the current folder, then /bin.
    for (const char* entry = search;; ++entry) {
        const char* end = strchr(entry, ':');
        size_t length = end ? static_cast<size_t>(end - entry) : strlen(entry);
        char candidate[4096];
        if (length == 0)
            snprintf(candidate, sizeof candidate, "./%s", name);
        else
            snprintf(candidate, sizeof candidate, "%.*s/%s", static_cast<int>(length), entry,
                     name);
        // execvp passes over a file it may not execute and takes a later
        // one; only when none follows is that file the one it reports.
        if (is_regular_file(candidate)) {
            // The first executable regular file ends the search at once.
            if (access(candidate, X_OK) == 0) {
                snprintf(path, size, "%s", candidate);
                return true;
            }
            // Only the first regular file that isn't executable is kept. It is reported only when
            // no executable file follows it.
            if (!found)
                snprintf(path, size, "%s", candidate);
            found = true;
        }
        if (!end)
            return found;
        // The loop's ++entry then steps past the ':'.
        entry = end;
    }
}

// The first bytes of the file: enough for the ELF header or the "#!" line.
static size_t read_start(const char* path, char* start, size_t size)
{
    // O_CLOEXEC keeps this descriptor from being inherited by programs the process starts.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // A short file gives fewer bytes, and one that can't be read gives 0. With 0 bytes the checks
    // below see neither ELF nor "#!".
    ssize_t got = pread(fd, start, size, 0);
    close(fd);
    return got > 0 ? static_cast<size_t>(got) : 0;
}

static bool is_elf(const char* start, size_t length)
{
    // The whole identification array (EI_NIDENT bytes) is required, so EI_CLASS and EI_DATA can be
    // read once the magic matches.
    return length >= EI_NIDENT && memcmp(start, ELFMAG, SELFMAG) == 0;
}

static bool has_interpreter_line(const char* start, size_t length)
{
    return length >= 2 && start[0] == '#' && start[1] == '!';
}

bool runs_through_shell(const char* path)
{
    char start[EI_NIDENT];
    size_t length = read_start(path, start, sizeof start);
    // A file that can't be read counts as going to the shell, because zero bytes are neither ELF
    // nor "#!".
    return !is_elf(start, length) && !has_interpreter_line(start, length);
}

// The interpreter the "#!" line names, as the kernel reads it: after blanks,
// up to the next blank or the line's end. A carriage return is part of it.
static void interpreter_named(const char* start, size_t length, char* interpreter, size_t size,
                              bool& carriage_return)
{
    size_t at = 2;
    while (at < length && (start[at] == ' ' || start[at] == '\t'))
        ++at;
    size_t end = at;
    while (end < length && start[end] != ' ' && start[end] != '\t' && start[end] != '\n')
        ++end;
    // For example, "#!/bin/sh\r\n" gives the name /bin/sh with carriage_return true, because the
    // kernel looked for "/bin/sh\r".
    carriage_return = end > at && start[end - 1] == '\r';
    size_t name_end = carriage_return ? end - 1 : end;
    snprintf(interpreter, size, "%.*s", static_cast<int>(name_end - at), start + at);
}

static void describe_missing_interpreter(const char* path, const char* start, size_t length,
                                         int error, char* text, size_t size)
{
    char interpreter[256];
    bool carriage_return = false;
    interpreter_named(start, length, interpreter, sizeof interpreter, carriage_return);
    // A carriage return explains the failure even when the named interpreter exists. Without one,
    // an interpreter that does exist leaves the error's own text as the reason.
    if (carriage_return)
        snprintf(text, size,
                 "%s: its interpreter is missing: the #! line names %s followed by a carriage "
                 "return (a line end saved on Windows)",
                 path, interpreter);
    else if (!is_regular_file(interpreter))
        snprintf(text, size, "%s: its interpreter %s is missing", path, interpreter);
    else
        snprintf(text, size, "%s: its interpreter %s could not be started: %s", path,
                 interpreter, strerror(error));
}

// The program loader an ELF program names (its PT_INTERP segment), read with
// the header and segment layout of its class.
template <typename file_header, typename segment_header>
static bool read_loader(int fd, char* loader, size_t size)
{
    file_header header;
    // A file too short for its class's header has no loader to name.
    if (pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header))
        return false;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        segment_header segment;
        // Program header i is read at e_phoff plus i times the size of this class's header.
        off_t at = static_cast<off_t>(header.e_phoff + i * sizeof segment);
        if (pread(fd, &segment, sizeof segment, at) != static_cast<ssize_t>(sizeof segment))
            return false;
        // Only the first PT_INTERP segment that has content counts.
        if (segment.p_type != PT_INTERP || segment.p_filesz == 0)
            continue;
        // One byte is kept for the terminator. For example, with size 256, a p_filesz of 28 reads
        // 28 bytes and a p_filesz of 300 reads 255.
        size_t length = segment.p_filesz < size ? segment.p_filesz : size - 1;
        ssize_t got = pread(fd, loader, length, static_cast<off_t>(segment.p_offset));
        if (got <= 0)
            return false;
        loader[got] = '\0';
        return true;
    }
    return false;
}

static bool loader_named(const char* path, const char* start, char* loader, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Any class other than ELFCLASS64 is read with the 32-bit layout.
    bool found = start[EI_CLASS] == ELFCLASS64
                     ? read_loader<Elf64_Ehdr, Elf64_Phdr>(fd, loader, size)
                     : read_loader<Elf32_Ehdr, Elf32_Phdr>(fd, loader, size);
    close(fd);
    return found;
}

// The names take the form of uname's machine field, so describe_foreign_program can compare the
// two; any other machine gives null.
static const char* machine_name(unsigned machine)
{
    switch (machine) {
    case EM_386: return "i686";
    case EM_X86_64: return "x86_64";
    case EM_ARM: return "arm";
    case EM_AARCH64: return "aarch64";
    case EM_RISCV: return "riscv64";
    case EM_MIPS: return "mips";
    case EM_PPC: return "ppc";
    case EM_PPC64: return "ppc64le";
    case EM_S390: return "s390x";
    default: return nullptr;
    }
}

// The machine the ELF header names, in its own byte order.
static unsigned elf_machine(const char* start)
{
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(start);
    // e_machine is the 16-bit field at bytes 18 and 19 in both classes. For example, little-endian
    // bytes 0x3E 0x00 give 62, EM_X86_64.
    unsigned low = bytes[18], high = bytes[19];
    return bytes[EI_DATA] == ELFDATA2MSB ? (low << 8) | high : (high << 8) | low;
}

static void describe_foreign_program(const char* path, const char* start, int error, char* text,
                                     size_t size)
{
    // Zeroed, so that if uname fails the machine name is empty.
    utsname system{};
    uname(&system);
    unsigned machine = elf_machine(start);
    const char* name = machine_name(machine);
    // On the same machine the program isn't foreign, so the plain error text is given instead.
    if (name && strcmp(name, system.machine) == 0) {
        snprintf(text, size, "%s: %s", path, strerror(error));
        return;
    }
    char built_for[32];
    if (name)
        snprintf(built_for, sizeof built_for, "%s", name);
    else
        snprintf(built_for, sizeof built_for, "ELF machine %u", machine);
    snprintf(text, size, "%s: built for another machine (%s; this one is %s)", path, built_for,
             system.machine);
}

void describe_unstartable_file(const char* path, int error, char* text, size_t size)
{
    char start[256];
    size_t length = read_start(path, start, sizeof start);
    // EACCES is reported before anything else, whatever the file holds.
    if (error == EACCES) {
        snprintf(text, size, "%s: not executable: %s", path, strerror(error));
        return;
    }
    if (error == ENOENT && has_interpreter_line(start, length)) {
        describe_missing_interpreter(path, start, length, error, text, size);
        return;
    }
    char loader[256];
    // When an ELF file exists but execve gives ENOENT, the loader its PT_INTERP names is reported
    // as missing, provided it can be read.
    if (error == ENOENT && is_elf(start, length) && loader_named(path, start, loader, sizeof loader)) {
        snprintf(text, size, "%s: its loader %s is missing", path, loader);
        return;
    }
    // ENOEXEC for an ELF file is told as another machine, unless its machine matches this one.
    if (error == ENOEXEC && is_elf(start, length)) {
        describe_foreign_program(path, start, error, text, size);
        return;
    }
    snprintf(text, size, "%s: %s", path, strerror(error));
}
