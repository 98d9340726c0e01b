// vellor_adapter_emulator: runs a command on an emulated USB bus that carries
// Vellor adapters (and other devices), for tests and the demo.
//
// The bus is a umockdev testbed: the command runs with umockdev's preload
// library, so the unmodified program and the real libusb (0.1, or 1.0 under
// the program's compatibility layer) see the emulated device nodes and sysfs
// attributes, and their ioctls arrive here. Control transfers come either
// synchronously (USBDEVFS_CONTROL, libusb 0.1) or as URBs that are submitted
// and then reaped (libusb-1.0); both are answered at once. Each adapter answers the two
// vendor requests of the real firmware:
//   0xC0/0xFD  reads the 8-character serial number,
//   0x40/0xF0  restarts the adapter into its bootloader.
// When an adapter enters its bootloader, the emulator writes "bootloader" into
// the state file that the stand-in fw_update reads.
//
// With --run-as USER the command runs as that user, and the device nodes are
// root's with the mode udev gives a USB device (0664): the user can list the
// adapter but not drive it. The kernel refuses every usbfs request on a node
// opened only for reading (EPERM), and so does the emulator for a user who
// may not write the node. --uaccess gives the user the adapters' nodes, as
// udev's uaccess tag gives them to the user at the console.
#include <CLI/CLI.hpp>
#include <glib.h>
#include <linux/usbdevice_fs.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr unsigned vellor_vendor = 0x04D8;
constexpr unsigned vellor_product = 0x0300;

struct emulated_device {
    std::string devnode;  // /dev/bus/usb/001/00N
    unsigned vendor;
    unsigned product;
    unsigned bcd_device;
    std::string serial_number;  // empty for a device that isn't a Vellor
    bool command_may_write;     // the command's user may write the node
};

struct emulator_settings {
    std::vector<std::string> adapters;       // SERIAL or SERIAL:BCD
    std::vector<std::string> other_devices;  // VID:PID
    unsigned bcd_device = 0x0208;
    bool no_bus = false;
    bool bootloader_fails = false;
    std::string serial_read = "ok";  // ok, short or fail
    std::string state_file;
    std::string log_file;
    std::string run_as;  // the command's user; empty: this process's
    bool uaccess = false;
    std::vector<std::string> command;
};

struct emulator {
    emulator_settings settings;
    std::vector<emulated_device> devices;
    FILE* log = nullptr;
    // The answered URBs of each open descriptor, by their address in the
    // client, waiting to be reaped.
    std::map<UMockdevIoctlClient*, std::deque<gulong>> answered_urbs;
};

std::string hex_bytes(const std::vector<unsigned char>& bytes)
{
    std::string text;
    char pair[3];
    for (unsigned char byte : bytes) {
        snprintf(pair, sizeof pair, "%02X", byte);
        text += pair;
    }
    return text;
}

// The device descriptor followed by one configuration with one interface, as
// usbfs shows them in the device node.
std::vector<unsigned char> descriptors_of(const emulated_device& device)
{
    auto low = [](unsigned value) { return static_cast<unsigned char>(value & 0xFF); };
    auto high = [](unsigned value) { return static_cast<unsigned char>(value >> 8 & 0xFF); };
    return {
        18, 1, 0x00, 0x02, 0xFF, 0x00, 0x00, 64,
        low(device.vendor), high(device.vendor), low(device.product), high(device.product),
        low(device.bcd_device), high(device.bcd_device), 1, 2, 3, 1,
        9, 2, 18, 0, 1, 1, 0, 0x80, 50,
        9, 4, 0, 0, 0, 0xFF, 0, 0, 0,
    };
}

std::string udev_record_of(const emulated_device& device, int number)
{
    char text[512];
    std::string descriptors = hex_bytes(descriptors_of(device));
    // libusb-1.0 lists only devices with a binary "descriptors" attribute.
    snprintf(text, sizeof text,
             "P: /devices/pci0000:00/0000:00:14.0/usb1/1-%d\n"
             "N: %s=%s\n"
             "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=%s\n"
             "A: busnum=1\nA: devnum=%d\nA: idVendor=%04x\nA: idProduct=%04x\nA: bcdDevice=%04x\n"
             "A: bConfigurationValue=1\nA: speed=12\nH: descriptors=%s\n",
             number, device.devnode.c_str() + strlen("/dev/"), descriptors.c_str(),
             device.devnode.c_str(), number + 1, device.vendor, device.product, device.bcd_device,
             descriptors.c_str());
    return text;
}

const emulated_device* device_at(const emulator& state, const char* devnode)
{
    for (const emulated_device& device : state.devices)
        if (device.devnode == devnode)
            return &device;
    return nullptr;
}

void write_adapter_state(const emulator& state, const char* mode)
{
    std::ofstream(state.settings.state_file) << mode << "\n";
}

void record(const emulator& state, const char* devnode, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void record(const emulator& state, const char* devnode, const char* format, ...)
{
    if (!state.log)
        return;
    fprintf(state.log, "%s ", devnode);
    va_list arguments;
    va_start(arguments, format);
    vfprintf(state.log, format, arguments);
    va_end(arguments);
    fputc('\n', state.log);
    fflush(state.log);
}

// Answers one control transfer; returns the byte count, or -errno.
long answer_control(const emulator& state, const emulated_device& device,
                    const usbdevfs_ctrltransfer& transfer, unsigned char* data)
{
    bool is_vellor = !device.serial_number.empty();
    if (transfer.bRequestType == 0x80 && transfer.bRequest == 6) {  // GET_DESCRIPTOR
        std::vector<unsigned char> descriptors = descriptors_of(device);
        size_t offset = (transfer.wValue >> 8) == 2 ? 18 : 0;
        size_t length = std::min<size_t>(transfer.wLength, descriptors.size() - offset);
        memcpy(data, descriptors.data() + offset, length);
        return static_cast<long>(length);
    }
    if (is_vellor && transfer.bRequestType == 0xC0 && transfer.bRequest == 0xFD) {
        if (state.settings.serial_read == "fail")
            return -EPIPE;
        size_t length = state.settings.serial_read == "short" ? 4 : 8;
        length = std::min<size_t>(length, transfer.wLength);
        memcpy(data, device.serial_number.data(), length);
        return static_cast<long>(length);
    }
    if (is_vellor && transfer.bRequestType == 0x40 && transfer.bRequest == 0xF0) {
        if (state.settings.bootloader_fails)
            return -EPIPE;
        write_adapter_state(state, "bootloader");
        return 0;
    }
    return -EPIPE;  // a stall, as real firmware answers an unknown request
}

void complete(UMockdevIoctlClient* client, long result)
{
    umockdev_ioctl_client_complete(client, result < 0 ? -1 : result,
                                   result < 0 ? static_cast<int>(-result) : 0);
}

// A control URB: the buffer holds the 8-byte setup packet, then the data.
// It is answered at once and queued for reaping; returns 0 or -errno.
long submit_urb(emulator& state, UMockdevIoctlClient* client, const emulated_device& device,
                UMockdevIoctlData* argument)
{
    GError* error = nullptr;
    UMockdevIoctlData* urb_data =
        umockdev_ioctl_data_resolve(argument, 0, sizeof(usbdevfs_urb), &error);
    if (!urb_data) {
        g_clear_error(&error);
        return -EFAULT;
    }
    auto& urb = *reinterpret_cast<usbdevfs_urb*>(urb_data->data);
    if (urb.type != USBDEVFS_URB_TYPE_CONTROL || urb.buffer_length < 8)
        return -EINVAL;
    UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
        urb_data, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(urb.buffer_length), &error);
    if (!buffer) {
        g_clear_error(&error);
        return -EFAULT;
    }
    const unsigned char* setup = buffer->data;
    usbdevfs_ctrltransfer transfer{};
    transfer.bRequestType = setup[0];
    transfer.bRequest = setup[1];
    transfer.wValue = static_cast<uint16_t>(setup[2] | setup[3] << 8);
    transfer.wIndex = static_cast<uint16_t>(setup[4] | setup[5] << 8);
    transfer.wLength = static_cast<uint16_t>(setup[6] | setup[7] << 8);
    if (transfer.wLength > urb.buffer_length - 8)
        return -EINVAL;
    const char* devnode = umockdev_ioctl_client_get_devnode(client);
    long result = answer_control(state, device, transfer, buffer->data + 8);
    record(state, devnode, "control %02x %02x %04x %04x %u -> %ld", transfer.bRequestType,
           transfer.bRequest, transfer.wValue, transfer.wIndex, transfer.wLength, result);
    urb.status = result < 0 ? static_cast<int>(result) : 0;
    urb.actual_length = result < 0 ? 0 : static_cast<int>(result);
    state.answered_urbs[client].push_back(urb_data->client_addr);
    return 0;
}

// Hands back the address of the next answered URB, or -EAGAIN.
long reap_urb(emulator& state, UMockdevIoctlClient* client, UMockdevIoctlData* argument)
{
    std::deque<gulong>& answered = state.answered_urbs[client];
    if (answered.empty())
        return -EAGAIN;
    GError* error = nullptr;
    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(argument, 0, sizeof(void*), &error);
    if (!slot) {
        g_clear_error(&error);
        return -EFAULT;
    }
    gulong address = answered.front();
    answered.pop_front();
    memcpy(slot->data, &address, sizeof(void*));
    return 0;
}

gboolean handle_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user_data)
{
    emulator& state = *static_cast<emulator*>(user_data);
    const char* devnode = umockdev_ioctl_client_get_devnode(client);
    const emulated_device* device = device_at(state, devnode);
    gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* argument = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;

    if (device && !device->command_may_write) {
        record(state, devnode, "refused: opened for reading only");
        complete(client, -EPERM);
        return TRUE;
    }
    if (device && request == USBDEVFS_CONTROL) {
        UMockdevIoctlData* transfer_data =
            umockdev_ioctl_data_resolve(argument, 0, sizeof(usbdevfs_ctrltransfer), &error);
        if (!transfer_data) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            g_clear_error(&error);
            return TRUE;
        }
        const auto& transfer = *reinterpret_cast<usbdevfs_ctrltransfer*>(transfer_data->data);
        unsigned char* data = nullptr;
        if (transfer.wLength > 0) {
            UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
                transfer_data, offsetof(usbdevfs_ctrltransfer, data), transfer.wLength, &error);
            if (buffer)
                data = buffer->data;
            g_clear_error(&error);
        }
        unsigned char scratch[4096];
        long result = answer_control(state, *device, transfer, data ? data : scratch);
        record(state, devnode, "control %02x %02x %04x %04x %u -> %ld", transfer.bRequestType,
               transfer.bRequest, transfer.wValue, transfer.wIndex, transfer.wLength, result);
        umockdev_ioctl_client_complete(client, result < 0 ? -1 : result,
                                       result < 0 ? static_cast<int>(-result) : 0);
        return TRUE;
    }
    if (device && request == USBDEVFS_SETCONFIGURATION) {
        UMockdevIoctlData* value = umockdev_ioctl_data_resolve(argument, 0, sizeof(unsigned), &error);
        unsigned configuration = value ? *reinterpret_cast<unsigned*>(value->data) : 0;
        g_clear_error(&error);
        record(state, devnode, "set configuration %u", configuration);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    if (device && request == USBDEVFS_SUBMITURB) {
        complete(client, submit_urb(state, client, *device, argument));
        return TRUE;
    }
    if (device && request == USBDEVFS_REAPURBNDELAY) {
        complete(client, reap_urb(state, client, argument));
        return TRUE;
    }
    if (device && request == USBDEVFS_DISCARDURB) {
        // Every URB is answered when it is submitted: none is left to discard.
        complete(client, -EINVAL);
        return TRUE;
    }
    if (device && request == USBDEVFS_GETDRIVER) {
        complete(client, -ENODATA);  // no kernel driver is bound
        return TRUE;
    }
    // Anything else (connection and hub information, capabilities) is not
    // supported: a made-up success would leave the caller with garbage.
    complete(client, -ENOTTY);
    return TRUE;
}

void forget_client(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user_data)
{
    static_cast<emulator*>(user_data)->answered_urbs.erase(client);
}

bool parse_hex(const std::string& text, unsigned& value)
{
    char* end = nullptr;
    unsigned long parsed = strtoul(text.c_str(), &end, 16);
    if (text.empty() || *end != '\0' || parsed > 0xFFFF)
        return false;
    value = static_cast<unsigned>(parsed);
    return true;
}

// Builds the device list from the settings: other devices first, then the
// adapters, numbered in the order given. (libusb lists them in the order the
// bus directory reads, which the emulator does not choose.)
bool plan_devices(emulator& state)
{
    int number = 1;
    auto devnode = [&number] {
        char path[64];
        snprintf(path, sizeof path, "/dev/bus/usb/001/%03d", ++number);
        return std::string(path);
    };
    for (const std::string& other : state.settings.other_devices) {
        size_t colon = other.find(':');
        emulated_device device{"", 0, 0, 0x0100, "", true};
        if (colon == std::string::npos || !parse_hex(other.substr(0, colon), device.vendor) ||
            !parse_hex(other.substr(colon + 1), device.product)) {
            fprintf(stderr, "--other-device wants VID:PID in hexadecimal, not %s\n", other.c_str());
            return false;
        }
        device.devnode = devnode();
        state.devices.push_back(device);
    }
    for (const std::string& adapter : state.settings.adapters) {
        emulated_device device{"", vellor_vendor, vellor_product, state.settings.bcd_device, adapter,
                               true};
        size_t colon = adapter.find(':');
        if (colon != std::string::npos) {
            device.serial_number = adapter.substr(0, colon);
            if (!parse_hex(adapter.substr(colon + 1), device.bcd_device)) {
                fprintf(stderr, "--adapter wants SERIAL or SERIAL:BCD, not %s\n", adapter.c_str());
                return false;
            }
        }
        if (device.serial_number.size() != 8) {
            fprintf(stderr, "an adapter's serial number has 8 characters: %s\n",
                    device.serial_number.c_str());
            return false;
        }
        device.devnode = devnode();
        state.devices.push_back(device);
    }
    return true;
}

bool build_testbed(emulator& state, UMockdevTestbed* testbed, UMockdevIoctlBase* handler)
{
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    std::string bus_directory = std::string(root) + "/dev/bus/usb/001";
    g_free(root);
    if (!state.settings.no_bus && g_mkdir_with_parents(bus_directory.c_str(), 0755) != 0)
        return false;
    GError* error = nullptr;
    int number = 1;
    for (const emulated_device& device : state.devices) {
        std::string udev_record = udev_record_of(device, number++);
        if (!umockdev_testbed_add_from_string(testbed, udev_record.c_str(), &error) ||
            !umockdev_testbed_attach_ioctl(testbed, device.devnode.c_str(), handler, &error)) {
            fprintf(stderr, "cannot emulate %s: %s\n", device.devnode.c_str(), error->message);
            g_clear_error(&error);
            return false;
        }
    }
    return true;
}

// Lets the command's user reach the testbed: its folders, and the sockets
// through which the preload library hands over the device requests. (The
// testbed's root takes the sockets of the user's uevent monitors, too.)
int open_to_all(const char* path, const struct stat* info, int type, FTW*)
{
    if (type == FTW_D)
        chmod(path, 0755);
    else if (S_ISSOCK(info->st_mode))
        chmod(path, 0777);
    return 0;
}

struct command_user {
    std::string name;
    uid_t uid;
    gid_t gid;
};

// Whether the user may write a node with this owner and mode.
bool may_write(const command_user& user, const struct stat& node)
{
    if (node.st_uid == user.uid)
        return node.st_mode & S_IWUSR;
    if (node.st_gid == user.gid)
        return node.st_mode & S_IWGRP;
    return node.st_mode & S_IWOTH;
}

// The device nodes as udev leaves them for the command's user.
bool prepare_for_user(emulator& state, UMockdevTestbed* testbed, const command_user& user)
{
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    std::string root_directory = root;
    g_free(root);
    if (nftw(root_directory.c_str(), open_to_all, 16, FTW_PHYS) != 0 ||
        chmod(root_directory.c_str(), 01777) != 0)
        return false;
    for (emulated_device& device : state.devices) {
        std::string node = root_directory + device.devnode;
        bool given = state.settings.uaccess && !device.serial_number.empty();
        struct stat info;
        if (chown(node.c_str(), given ? user.uid : 0, 0) != 0 || chmod(node.c_str(), 0664) != 0 ||
            stat(node.c_str(), &info) != 0)
            return false;
        device.command_may_write = may_write(user, info);
    }
    return true;
}

struct child_run {
    GMainLoop* loop;
    int status;
};

void on_child_exit(GPid, gint status, gpointer user_data)
{
    auto* run = static_cast<child_run*>(user_data);
    run->status = status;
    g_main_loop_quit(run->loop);
}

bool become(const command_user* user)
{
    return !user ||
           (setgroups(0, nullptr) == 0 && setgid(user->gid) == 0 && setuid(user->uid) == 0);
}

int run_command(const std::vector<std::string>& command, const command_user* user)
{
    std::vector<char*> argv;
    for (const std::string& word : command)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    // A Ctrl-C is the command's to handle; the bus must stay up until it ends.
    signal(SIGINT, SIG_IGN);
    pid_t child = fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        signal(SIGINT, SIG_DFL);
        const char* preload = getenv("LD_PRELOAD");
        std::string libraries = "libumockdev-preload.so.0";
        if (preload && *preload)
            libraries += std::string(":") + preload;
        setenv("LD_PRELOAD", libraries.c_str(), 1);
        if (!become(user)) {
            fprintf(stderr, "cannot become %s: %s\n", user->name.c_str(), strerror(errno));
            _exit(127);
        }
        execvp(argv[0], argv.data());
        fprintf(stderr, "cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    child_run run{g_main_loop_new(nullptr, FALSE), 0};
    g_child_watch_add(child, on_child_exit, &run);
    g_main_loop_run(run.loop);
    g_main_loop_unref(run.loop);
    if (WIFSIGNALED(run.status)) {
        // End the same way, so that whoever started us sees what happened.
        signal(WTERMSIG(run.status), SIG_DFL);
        raise(WTERMSIG(run.status));
    }
    return WIFEXITED(run.status) ? WEXITSTATUS(run.status) : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    emulator state;
    emulator_settings& settings = state.settings;
    const char* state_from_environment = getenv("VELLOR_ADAPTER_STATE");
    settings.state_file = state_from_environment ? state_from_environment : "vellor_adapter.state";

    CLI::App app{"Runs a command on an emulated USB bus with Vellor adapters on it."};
    app.add_option("--adapter", settings.adapters,
                   "a Vellor with this 8-character serial number, optionally with its bcdDevice "
                   "in hexadecimal (06123456:0208); repeat for more")
        ->allow_extra_args(false);
    app.add_option("--other-device", settings.other_devices,
                   "another device VID:PID (hexadecimal), numbered on the bus before the adapters")
        ->allow_extra_args(false);
    app.add_option_function<std::string>(
           "--bcd-device",
           [&settings](const std::string& text) {
               if (!parse_hex(text, settings.bcd_device))
                   throw CLI::ValidationError("--bcd-device", "wants up to four hex digits");
           },
           "the adapters' bcdDevice, their firmware version (default 0208)");
    app.add_flag("--no-bus", settings.no_bus, "no USB bus at all");
    app.add_flag("--bootloader-fails", settings.bootloader_fails,
                 "the adapters stall the bootloader command");
    app.add_option("--serial-read", settings.serial_read,
                   "how the adapters answer the serial number request")
        ->check(CLI::IsMember({"ok", "short", "fail"}));
    app.add_option("--state", settings.state_file,
                   "the adapter state file that fw_update reads "
                   "(default $VELLOR_ADAPTER_STATE, else ./vellor_adapter.state)");
    app.add_option("--log", settings.log_file, "append every request the adapters answer here");
    app.add_option("--run-as", settings.run_as,
                   "run the command as this user, to whom the device nodes are closed "
                   "(root's, mode 0664, as udev leaves a USB device)");
    app.add_flag("--uaccess", settings.uaccess,
                 "with --run-as: the user may use the adapters, as udev's uaccess tag allows "
                 "the user at the console");
    app.add_option("command", settings.command, "the command to run, after --")->required();
    CLI11_PARSE(app, argc, argv);

    if (settings.no_bus && !(settings.adapters.empty() && settings.other_devices.empty())) {
        fprintf(stderr, "--no-bus leaves no place for devices\n");
        return 2;
    }
    if (!plan_devices(state))
        return 2;
    command_user named_user;
    command_user* user = nullptr;
    if (!settings.run_as.empty()) {
        const passwd* entry = getpwnam(settings.run_as.c_str());
        if (!entry) {
            fprintf(stderr, "no user %s\n", settings.run_as.c_str());
            return 2;
        }
        named_user = {entry->pw_name, entry->pw_uid, entry->pw_gid};
        user = &named_user;
    }
    if (!settings.log_file.empty() && !(state.log = fopen(settings.log_file.c_str(), "a"))) {
        fprintf(stderr, "cannot open %s: %s\n", settings.log_file.c_str(), strerror(errno));
        return 2;
    }
    if (!settings.adapters.empty())
        write_adapter_state(state, "application");

    UMockdevTestbed* testbed = umockdev_testbed_new();
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(handle_ioctl), &state);
    g_signal_connect(handler, "client-vanished", G_CALLBACK(forget_client), &state);
    if (!build_testbed(state, testbed, handler))
        return 2;
    if (user && !prepare_for_user(state, testbed, *user)) {
        fprintf(stderr, "cannot prepare the bus for %s: %s\n", user->name.c_str(), strerror(errno));
        return 2;
    }
    int status = run_command(settings.command, user);
    g_object_unref(handler);
    g_object_unref(testbed);
    if (state.log)
        fclose(state.log);
    return status;
}
