#!/usr/bin/env python3
"""Runs the hardware library in an emulated PC and checks what it did there.

    pc.py boot --arch ARCH --build DIR --out DIR --calls PROG --perm PROG --helper PROG
               [--emulator CMD]
        Boots Debian's kernel for ARCH in QEMU with a small initramfs (a static
        busybox, the test programs, an installation of the build and every
        shared library they need), runs the test programs there as root and as
        unprivileged users, and writes DIR/results.json: each run's exit
        status, output and the port accesses QEMU traced between its marks.
        The kernel package (and for i386 the static busybox) is fetched from
        Debian's archive and unpacked once per build directory. CMD runs the
        build's programs on this host where its kernel cannot (qemu-i386).

        QEMU runs under KVM where a short probe boot under KVM succeeds, else
        under software emulation (TCG); VELKIO_PC_ACCEL=kvm or =tcg forces
        one (auto, the default, probes). The choice and its reason are
        printed and kept in the results.

    pc.py accel --qemu QEMU --kernel KERNEL --work DIR [--kvm-device PATH]
                [--probe-timeout SECONDS]
        Prints the accelerator boot would choose, and why.

    pc.py check NAME --results FILE [--sim-calls PROG] [--emulator CMD]
        One group of checks of the results: trace (the hardware library's
        accesses equal the simulated library's), refused, threads, move,
        system-bases, tool, missing-board.

QEMU records every port access of the guest with port, width and value
(trace events memory_region_ops_read/write). No board is fitted: every read
of the board's ports answers all ones, as an empty ISA bus does.
"""

import argparse
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

# Must match vm_marker.h.
MARKER_PORT = 0xE80
MARK_BEGIN, MARK_END = 1, 2

DELAY_PORT = 0x61
WINDOW = 16
# Every base a scenario or permission program uses: the comparison covers the
# windows of them all, so an access that strays into another window shows.
TEST_BASES = (0x300, 0x280, 0x100, 0xFFF0)
SYSTEM_BASES = (0x0000, 0x0040, 0x00F0, 0x00F8, 0x0CE9, 0x0CF0, 0x0CF8, 0x0CFF, 0xFFF1, 0xFFF8,
                0xFFFF)

ARCHES = {
    'x86_64': {'qemu': 'qemu-system-x86_64', 'flavour': 'amd64', 'deb_arch': 'amd64'},
    'i386': {'qemu': 'qemu-system-i386', 'flavour': '686', 'deb_arch': 'i386'},
}

# The guest's users: (uid, gid, supplementary gids).
VELKIO_GID = 900
USERS = {
    'root': (0, 0, '-'),
    'member': (1001, 1001, str(VELKIO_GID)),  # of the group velkio
    'outsider': (1002, 1002, '-'),
}
INSTALL_PREFIX = '/opt/velkio'  # the installation with the file capability
PLAIN_PREFIX = '/opt/plain'  # a copy of it without


def window_ports(bases):
    ports = {DELAY_PORT}
    for base in bases:
        ports.update(p & 0xFFFF for p in range(base, base + WINDOW))
    return ports


# The ports whose accesses are kept: the test windows and the delay port, and
# the motherboard's ports of the refused bases.
WATCHED_PORTS = window_ports(TEST_BASES) | window_ports(SYSTEM_BASES)


def log(message):
    print(f'pc.py: {message}', flush=True)


def fail(message):
    print(f'pc.py: FAILED: {message}', flush=True)
    sys.exit(1)


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, **kwargs)


# ---------------------------------------------------------------- the kernel

def apt_update_if_root(why):
    if os.geteuid() != 0:
        return False
    log(f'{why}: apt-get update')
    subprocess.run(['apt-get', 'update'], check=False, stdout=subprocess.DEVNULL)
    return True


def qualified(arch, package):
    deb_arch = ARCHES[arch]['deb_arch']
    return package if deb_arch == 'amd64' else f'{package}:{deb_arch}'


def kernel_package(arch):
    """The versioned kernel package Debian's meta-package depends on."""
    meta = qualified(arch, f"linux-image-{ARCHES[arch]['flavour']}")
    for attempt in range(2):
        result = subprocess.run(['apt-cache', 'depends', meta], capture_output=True, text=True)
        found = re.findall(r'Depends: (linux-image-[0-9][^\s:]*)', result.stdout)
        if found:
            return qualified(arch, found[0])
        if attempt == 0 and not apt_update_if_root(f'apt knows no {meta}'):
            break
    fail(f'apt knows no package {meta}: run scripts/setup.sh, which prepares apt for it')


def fetch_member(package, member, target):
    """Downloads package (nothing is installed) and unpacks the one file that
    matches member to target, once: a target that exists is kept."""
    if os.path.exists(target):
        return target
    cache = os.path.dirname(target)
    os.makedirs(cache, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=cache) as work:
        for attempt in range(2):
            got = subprocess.run(['apt-get', 'download', package], cwd=work, capture_output=True,
                                 text=True)
            if got.returncode == 0:
                break
            if attempt == 0 and apt_update_if_root(f'apt-get download {package} failed'):
                continue
            fail(f'apt-get download {package} failed:\n{got.stderr}')
        deb = [name for name in os.listdir(work) if name.endswith('.deb')][0]
        unpacked = os.path.join(work, 'unpacked')
        os.mkdir(unpacked)
        tar = subprocess.Popen(['dpkg-deb', '--fsys-tarfile', os.path.join(work, deb)],
                               stdout=subprocess.PIPE)
        run(['tar', '-x', '-C', unpacked, '--wildcards', member], stdin=tar.stdout)
        tar.stdout.close()
        if tar.wait() != 0:
            fail(f'dpkg-deb cannot read {deb}')
        found = [os.path.join(d, f) for d, _, files in os.walk(unpacked) for f in files]
        os.replace(found[0], target)
        with open(target + '.package', 'w') as note:
            note.write(deb + '\n')
    log(f'{deb}: {member} unpacked to {target}')
    return target


def fetch_kernel(arch, cache):
    """The kernel image, fetched and unpacked once into cache."""
    image = os.path.join(cache, 'vmlinuz')
    if os.path.exists(image):
        return image
    return fetch_member(kernel_package(arch), './boot/vmlinuz-*', image)


def guest_busybox(arch, cache):
    """A static busybox for the guest: the host's (busybox-static) where the
    guest is of its architecture, else the package's, fetched once."""
    if ARCHES[arch]['deb_arch'] == 'amd64':
        busybox = shutil.which('busybox') or fail('busybox is not installed (busybox-static)')
        if shared_libraries(busybox, arch, []):
            fail(f'{busybox} is not the static busybox (busybox-static)')
        return busybox
    return fetch_member(qualified(arch, 'busybox-static'), './bin/busybox',
                        os.path.join(cache, 'busybox'))


# ------------------------------------------------------------ the initramfs

class Cpio:
    """An uncompressed newc archive, every entry owned as the caller says."""

    def __init__(self):
        self.entries = {}

    def add_dir(self, path, mode=0o755):
        parts = path.strip('/').split('/')
        for i in range(1, len(parts) + 1):
            sub = '/'.join(parts[:i])
            if sub and sub not in self.entries:
                self.entries[sub] = (stat.S_IFDIR | mode, b'', 0, 0)

    def add_data(self, path, data, mode=0o644, uid=0, gid=0):
        path = path.strip('/')
        self.add_dir(os.path.dirname(path))
        self.entries[path] = (stat.S_IFREG | mode, data, uid, gid)

    def add_file(self, path, source, mode=None):
        with open(source, 'rb') as f:
            data = f.read()
        if mode is None:
            mode = stat.S_IMODE(os.stat(source).st_mode)
        self.add_data(path, data, mode)

    def add_symlink(self, path, target):
        path = path.strip('/')
        self.add_dir(os.path.dirname(path))
        self.entries[path] = (stat.S_IFLNK | 0o777, target.encode(), 0, 0)

    def add_tree(self, root, prefix):
        """Copies a staged installation, keeping its symlinks."""
        for dirpath, dirnames, filenames in os.walk(root):
            rel = os.path.relpath(dirpath, root)
            where = prefix if rel == '.' else f'{prefix}/{rel}'
            self.add_dir(where)
            for name in dirnames + filenames:
                source = os.path.join(dirpath, name)
                if os.path.islink(source):
                    self.add_symlink(f'{where}/{name}', os.readlink(source))
                elif os.path.isfile(source):
                    self.add_file(f'{where}/{name}', source)

    def write(self, target):
        def header(ino, mode, uid, gid, size, name):
            fields = [ino, mode, uid, gid, 1, 0, size, 0, 0, 0, 0, len(name) + 1, 0]
            return b'070701' + b''.join(b'%08X' % field for field in fields)

        def pad(length):
            return b'\0' * (-length % 4)

        with open(target, 'wb') as out:
            ino = 1
            for name in sorted(self.entries):
                mode, data, uid, gid = self.entries[name]
                encoded = name.encode()
                head = header(ino, mode, uid, gid, len(data), encoded) + encoded + b'\0'
                out.write(head + pad(len(head)) + data + pad(len(data)))
                ino += 1
            trailer = header(0, 0, 0, 0, 0, b'TRAILER!!!') + b'TRAILER!!!\0'
            out.write(trailer + pad(len(trailer)))


def shared_libraries(elf, arch, emulator):
    """The files the loader maps for elf, as the loader finds them on this
    host (the i386 loader under the emulator where the kernel cannot run it)."""
    if ARCHES[arch]['deb_arch'] == 'amd64':
        command = ['ldd', elf]
    else:
        command = emulator + ['/lib/ld-linux.so.2', '--list', elf]
    result = subprocess.run(command, capture_output=True, text=True)
    if 'statically linked' in result.stdout + result.stderr or 'not a dynamic' in result.stderr:
        return []
    if result.returncode != 0:
        fail(f'ldd {elf}: {result.stderr.strip()}')
    paths = []
    for line in result.stdout.splitlines():
        match = re.search(r'(?:=>\s*)?(/\S+)\s+\(0x', line)
        if match:
            paths.append(match.group(1))
        elif 'not found' in line:
            fail(f'ldd {elf}: {line.strip()}')
    return paths


def is_elf(path):
    with open(path, 'rb') as f:
        return f.read(4) == b'\x7fELF'


def stage_install(build, stage):
    shutil.rmtree(stage, ignore_errors=True)
    env = dict(os.environ, DESTDIR=stage)
    # Stripped, as a package is: the tool is there twice (with its hardware
    # helper), and the guest holds it all, twice again, in its memory. The
    # simulated library too: everyone runs the demo and the simulated board.
    for component in ('runtime', 'runtime_sim', 'tools'):
        run([os.environ.get('CMAKE', 'cmake'), '--install', build, '--prefix', INSTALL_PREFIX,
             '--component', component, '--strip'], env=env, stdout=subprocess.DEVNULL)
    return os.path.join(stage, INSTALL_PREFIX.strip('/'))


def init_script(runs):
    """The guest's /init: set-up, then every run between its marks."""
    lines = [
        '#!/bin/busybox sh',
        '/bin/busybox mkdir -p /proc /sys /dev /tmp',
        '/bin/busybox mount -t proc proc /proc',
        '/bin/busybox mount -t devtmpfs dev /dev',
        '/bin/busybox mount -t sysfs sys /sys',
        '/bin/busybox mount -t securityfs securityfs /sys/kernel/security',
        # /tmp stays the initramfs's own: a build tree under /tmp is in it.
        '/bin/busybox chmod 1777 /tmp',
        # Where the tool keeps the boards' lock files, as Debian makes it at boot.
        '/bin/busybox mkdir -p -m 1777 /run/lock',
        # The root directory as on a disk: the kernel's own is everyone's to
        # write, which the privileged helper's checks refuse.
        '/bin/busybox chmod 0755 /',
        '/bin/busybox --install -s /bin',
        'export PATH=/bin',
        'exec >/dev/ttyS1 2>&1',
        'stty -onlcr',
        # The installation as the Debian package leaves it: the tool an
        # ordinary program, its hardware helper root:velkio, 0750,
        # cap_sys_rawio+ep; and a copy of it all without the capability.
        f'for helper in {INSTALL_PREFIX}/lib*/velkio/velkio-hw '
        f'{INSTALL_PREFIX}/lib*/*/velkio/velkio-hw; do [ -f "$helper" ] && break; done &&',
        f'  cp -a {INSTALL_PREFIX} {PLAIN_PREFIX} &&',
        f'  chown 0:{VELKIO_GID} "$helper" &&',
        '  chmod 0750 "$helper" &&',
        '  vm_helper setcap-rawio "$helper"',
        'echo "@@ setup $?"',
        'run() {',
        '  id=$1; shift',
        '  vm_helper mark 1 $id',
        '  "$@" </dev/null >/tmp/out 2>&1',
        '  status=$?',
        '  vm_helper mark 2 $id',
        '  echo "@@ run $id $status"',
        '  cat /tmp/out',
        '}',
    ]
    for number, entry in enumerate(runs):
        uid, gid, groups = USERS[entry['user']]
        argv = ' '.join(entry['argv'])
        if entry['user'] == 'root':
            lines.append(f'run {number} {argv}')
        else:
            lines.append(f'run {number} vm_helper run {uid} {gid} {groups} -- {argv}')
    lines += ['echo "@@ end"', 'poweroff -f']
    return '\n'.join(lines) + '\n'


def build_initramfs(target, runs, programs, stage, busybox, arch, emulator):
    cpio = Cpio()
    for directory in ('proc', 'sys', 'dev', 'tmp', 'etc'):
        cpio.add_dir(directory)
    # The users and groups by name, as the tool's messages give them.
    cpio.add_data('etc/passwd', ''.join(f'{name}:x:{uid}:{gid}::/:/bin/sh\n'
                                        for name, (uid, gid, _) in USERS.items()).encode())
    members = ','.join(name for name, (_, _, groups) in USERS.items() if groups == str(VELKIO_GID))
    cpio.add_data('etc/group', ''.join(f'{name}:x:{gid}:\n' for name, (_, gid, _) in USERS.items())
                  .encode() + f'velkio:x:{VELKIO_GID}:{members}\n'.encode())
    cpio.add_file('bin/busybox', busybox, 0o755)
    elves = []
    for name, path in programs.items():
        cpio.add_file(f'bin/{name}', path, 0o755)
        elves.append(path)
    cpio.add_tree(stage, INSTALL_PREFIX)
    for dirpath, _, filenames in os.walk(stage):
        for name in filenames:
            path = os.path.join(dirpath, name)
            if not os.path.islink(path) and is_elf(path):
                elves.append(path)
    for elf in elves:
        for library in shared_libraries(elf, arch, emulator):
            if library.startswith(INSTALL_PREFIX):
                continue
            # The build tree's libraries land at their own paths, where the
            # test programs' RUNPATH finds them.
            cpio.add_file(library, os.path.realpath(library), 0o755)
    cpio.add_data('init', init_script(runs).encode(), 0o755)
    cpio.write(target)


# ------------------------------------------------------------------ booting

# The accelerator: KVM where it really runs a guest here, else QEMU's software
# emulation (TCG). A /dev/kvm that opens is not enough: on a host that is
# itself a virtual machine, nested KVM may abort QEMU before the guest starts,
# or start a guest that never runs. So a short probe boot decides: the kernel
# alone, without a root file system, panics at once and QEMU exits.
ACCEL_VARIABLE = 'VELKIO_PC_ACCEL'  # kvm, tcg, or auto (the default)
KVM_DEVICE = '/dev/kvm'
PROBE_TIMEOUT = 30  # seconds; a probe under working KVM takes one or two
PROBE_PANIC = 'Kernel panic'


def accel_options(accel):
    """QEMU's options for an accelerator: under KVM the host's own CPU."""
    return ['-accel', accel] + (['-cpu', 'host'] if accel == 'kvm' else [])


def ended_how(status):
    if status < 0:
        try:
            return f'was killed by {signal.Signals(-status).name}'
        except ValueError:
            return f'was killed by signal {-status}'
    return f'exited with status {status}'


def probe_kvm(qemu, kernel, work, timeout):
    """Boots kernel under KVM until it panics for want of a root file system:
    None if the guest got there and QEMU ended, else why not."""
    console = os.path.join(work, 'kvm-probe-console.log')
    errors = os.path.join(work, 'kvm-probe-errors.log')
    for stale in (console, errors):
        if os.path.exists(stale):
            os.remove(stale)
    command = [qemu, '-M', 'pc', '-m', '256', '-nodefaults', '-nographic', '-no-reboot',
               *accel_options('kvm'), '-kernel', kernel,
               '-append', 'console=ttyS0 quiet panic=-1', '-serial', f'file:{console}']
    # QEMU's messages go to a file, not a pipe: a pipe that a stray child
    # keeps open would hold this wait past its time-out.
    with open(errors, 'w') as stderr:
        try:
            status = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=stderr,
                                    stderr=stderr, timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            return f'a probe boot under KVM did not end within {timeout} s'
        except OSError as error:
            return f'{qemu} cannot be run: {error.strerror}'
    if status != 0:
        with open(errors, errors='replace') as f:
            said = [line.strip() for line in f if line.strip()]
        return (f"a probe boot under KVM failed: QEMU {ended_how(status)}"
                + (f" ({said[0]})" if said else ''))
    panicked = False
    if os.path.exists(console):
        with open(console, errors='replace') as f:
            panicked = PROBE_PANIC in f.read()
    if not panicked:
        return 'a probe boot under KVM ended without the guest running to its end'
    return None


def choose_accelerator(qemu, kernel, work, kvm_device=KVM_DEVICE, timeout=PROBE_TIMEOUT):
    """(accelerator, why): as VELKIO_PC_ACCEL says, else KVM where a probe
    boot under it succeeds, else software emulation."""
    asked = os.environ.get(ACCEL_VARIABLE, '').strip() or 'auto'
    if asked in ('kvm', 'tcg'):
        return asked, f'{ACCEL_VARIABLE}={asked}'
    if asked != 'auto':
        fail(f'{ACCEL_VARIABLE} is {asked!r}: it must be kvm, tcg or auto')
    if not os.path.exists(kvm_device):
        return 'tcg', f'there is no {kvm_device}'
    if not os.access(kvm_device, os.R_OK | os.W_OK):
        return 'tcg', f'{kvm_device} is not readable and writable'
    started = time.monotonic()
    why_not = probe_kvm(qemu, kernel, work, timeout)
    if why_not:
        return 'tcg', why_not
    return 'kvm', f'a probe boot under KVM succeeded in {time.monotonic() - started:.1f} s'


def access(kind, port, value):
    """One bus access as compared: the delay port's reads by width alone, as
    the library discards them and in the PC the speaker port answers there
    with bits that move."""
    if port == DELAY_PORT and kind.startswith('r'):
        value = None
    return (kind, port, value)


def compress(accesses):
    """Runs of a repeated block of up to four accesses as [times, block]: a
    search over a whole budget of status reads stays small. Equal lists give
    equal results, and the result gives back the list."""
    out = []
    i, n = 0, len(accesses)
    while i < n:
        best_k, best_times = 1, 1
        for k in (1, 2, 3, 4):
            block = accesses[i:i + k]
            if len(block) < k:
                break
            times = 1
            while accesses[i + times * k:i + (times + 1) * k] == block:
                times += 1
            if times > 1 and times * k > best_times * best_k:
                best_k, best_times = k, times
        out.append([best_times, [list(a) for a in accesses[i:i + best_k]]])
        i += best_k * best_times
    return out


def expand(compressed):
    return [access for times, block in compressed for _ in range(times) for access in block]


def parse_trace_line(line, ops):
    """(kind, port, size, value, region) of a port access, else ()."""
    fields = line.split(None, 13)
    if len(fields) < 13 or fields[5] != 'addr':
        return ()
    kind = ops.get(fields[0].rpartition(':')[2])
    port = int(fields[6], 16)
    if kind is None or port > 0xFFFF:  # another event, or memory
        return ()
    size = int(fields[10])
    value = int(fields[8], 16) & ((1 << (8 * size)) - 1)
    return (kind, port, size, value, fields[12].strip().strip("'"))


def parse_trace(path):
    """Each run's accesses to the watched ports, in order (compressed), with
    the names of the regions that answered them."""
    runs = {}
    current = None
    raw = []
    ops = {'memory_region_ops_read': 'r', 'memory_region_ops_write': 'w'}
    # A long run repeats a few lines over and over: each is parsed once.
    parsed = {}
    with open(path, 'r', errors='replace') as trace:
        for line in trace:
            fields = parsed.get(line)
            if fields is None:
                fields = parse_trace_line(line, ops)
                if len(parsed) > 4096:
                    parsed.clear()
                parsed[line] = fields
            if not fields:
                continue
            kind, port, size, value, region = fields
            if port == MARKER_PORT and kind == 'w' and size == 4:
                mark, number = value >> 28, value & 0x0FFFFFFF
                if mark == MARK_BEGIN:
                    current = runs.setdefault(number, {'accesses': [], 'regions': {},
                                                       'others': {}})
                    raw = []
                elif mark == MARK_END and current is not None:
                    current['accesses'] = compress(raw)
                    current = None
                continue
            if current is None:
                continue
            if port not in WATCHED_PORTS:
                # The kernel's own, or a stray access of the program's.
                key = f"0x{port:04x} '{region}'"
                current['others'][key] = current['others'].get(key, 0) + 1
                continue
            raw.append(access(f'{kind}{8 * size}', port, value))
            current['regions'].setdefault(f'0x{port:04x}', region)
    return runs


def parse_results(text):
    """The guest's report: '@@ run ID STATUS' then that run's output."""
    setup = None
    runs = {}
    current = None
    ended = False
    for line in text.replace('\r', '').splitlines():
        if line.startswith('@@ setup '):
            setup = int(line.split()[2])
            current = None
        elif line.startswith('@@ run '):
            _, _, number, status = line.split()
            current = runs[int(number)] = {'exit': int(status), 'output': []}
        elif line == '@@ end':
            ended = True
            current = None
        elif current is not None:
            current['output'].append(line)
    return setup, runs, ended


def plan(calls_program, emulator):
    scenarios = subprocess.run(emulator + [calls_program, '--list'], capture_output=True, text=True,
                               check=True).stdout.split()
    runs = [{'name': f'calls {s}', 'user': 'root', 'argv': ['/bin/vm_calls', s]} for s in scenarios]
    runs += [
        {'name': 'refused setup', 'user': 'outsider', 'argv': ['/bin/vm_calls', 'setup-0x300']},
        {'name': 'refused blocks', 'user': 'outsider',
         'argv': ['/bin/vm_calls', 'blocks-0x300-masked']},
        {'name': 'threads', 'user': 'root', 'argv': ['/bin/vm_perm', 'threads']},
        {'name': 'move', 'user': 'root', 'argv': ['/bin/vm_perm', 'move']},
        {'name': 'system-bases', 'user': 'root', 'argv': ['/bin/vm_perm', 'system-bases']},
    ]
    tool = f'{INSTALL_PREFIX}/bin/velkio'
    plain = f'{PLAIN_PREFIX}/bin/velkio'
    runs += [
        {'name': 'tool member listed', 'user': 'member',
         'argv': [tool, '--board', 'hw', 'dio', '-w', '0x5a']},
        {'name': 'tool member unlisted', 'user': 'member',
         'argv': [tool, '--board', 'hw', '--base', '0x280', 'dio', '-w', '0x5a']},
        {'name': 'tool outsider', 'user': 'outsider',
         'argv': [tool, '--board', 'hw', 'dio', '-w', '0x5a']},
        {'name': 'tool outsider demo', 'user': 'outsider', 'argv': [tool, 'demo']},
        {'name': 'tool outsider sim', 'user': 'outsider',
         'argv': [tool, '--sim-board', 'private', 'read', '-c', '0']},
        {'name': 'tool without capability', 'user': 'member',
         'argv': [plain, '--board', 'hw', 'dio', '-w', '0x5a']},
        {'name': 'tool system base', 'user': 'root',
         'argv': [plain, '--board', 'hw', '--base', '0xf0', 'dio', '-w', '0x5a']},
        {'name': 'info root', 'user': 'root', 'argv': [plain, '--board', 'hw', 'info']},
        {'name': 'info member', 'user': 'member', 'argv': [tool, '--board', 'hw', 'info']},
    ]
    return runs


def boot(args):
    guest = ARCHES[args.arch]
    started = time.monotonic()
    qemu = shutil.which(guest['qemu']) or fail(f"{guest['qemu']} is not installed "
                                              '(qemu-system-x86)')
    emulator = args.emulator.split()
    cache = os.path.join(args.build, 'tests', 'vm')
    kernel = fetch_kernel(args.arch, os.path.join(cache, f"kernel-{guest['flavour']}"))
    busybox = guest_busybox(args.arch, os.path.join(cache, f"busybox-{guest['deb_arch']}"))
    fetched = time.monotonic()
    os.makedirs(args.out, exist_ok=True)
    runs = plan(args.calls, emulator)
    stage = stage_install(args.build, os.path.join(args.out, 'stage'))
    initramfs = os.path.join(args.out, 'initramfs.cpio')
    build_initramfs(initramfs, runs, {'vm_calls': args.calls, 'vm_perm': args.perm,
                                      'vm_helper': args.helper}, stage, busybox, args.arch,
                    emulator)
    console = os.path.join(args.out, 'console.log')
    report = os.path.join(args.out, 'report.log')
    trace = os.path.join(args.out, 'trace.log')
    for stale in (console, report, trace):
        if os.path.exists(stale):
            os.remove(stale)
    accel, why = choose_accelerator(qemu, kernel, args.out)
    log(f'accelerator: {accel}, because {why}')
    command = [qemu, '-M', 'pc', '-m', '256', '-nodefaults', '-nographic', '-no-reboot',
               *accel_options(accel), '-kernel', kernel, '-initrd', initramfs,
               '-append', 'console=ttyS0 quiet panic=-1',
               '-serial', f'file:{console}', '-serial', f'file:{report}',
               '-d', 'trace:memory_region_ops_read,trace:memory_region_ops_write', '-D', trace]
    log(f"booting: {' '.join(command)}")
    prepared = time.monotonic()
    try:
        subprocess.run(command, check=True, timeout=args.timeout, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        fail(f'the emulated PC did not power off within {args.timeout} s; see {console}')
    except subprocess.CalledProcessError as error:
        hint = f' ({ACCEL_VARIABLE}=tcg forces software emulation)' if accel == 'kvm' else ''
        fail(f'QEMU {ended_how(error.returncode)} under {accel}{hint}; see {console}')
    booted = time.monotonic()
    with open(report, errors='replace') as f:
        setup, outputs, ended = parse_results(f.read())
    if setup != 0 or not ended:
        fail(f'the guest did not finish its runs (set-up status {setup}); see {report} and '
             f'{console}')
    traced = parse_trace(trace)
    if not args.keep_trace:
        os.remove(trace)
    for number, entry in enumerate(runs):
        if number not in outputs or number not in traced:
            fail(f"run {number} ({entry['name']}) left no report or no marks in the trace")
        entry.update(outputs[number])
        entry.update(traced[number])
    times = {'kernel_fetch': fetched - started, 'prepare': prepared - fetched,
             'qemu': booted - prepared, 'trace_parse': time.monotonic() - booted}
    with open(os.path.join(args.out, 'results.json'), 'w') as f:
        json.dump({'arch': args.arch, 'accel': accel, 'accel_why': why, 'kernel': kernel, 'seconds': times,
                   'runs': runs}, f, indent=1)
    log(f"{len(runs)} runs on {args.arch} ({accel}); seconds: "
        + ', '.join(f'{k} {v:.1f}' for k, v in times.items()))


# ------------------------------------------------------------------- checks

class Checks:
    def __init__(self, results):
        with open(results) as f:
            self.results = json.load(f)
        self.runs = {entry['name']: entry for entry in self.results['runs']}
        self.failures = []
        self.passed = 0

    def run(self, name):
        return self.runs[name]

    def expect(self, condition, what):
        if condition:
            self.passed += 1
        else:
            self.failures.append(what)
        return condition

    def finish(self, group):
        for failure in self.failures:
            print(f'FAILED: {failure}')
        print(f'{group}: {self.passed} passed, {len(self.failures)} failed')
        return 1 if self.failures else 0

    def expect_no_stray_access(self, entry):
        """No access between the marks to a port no device decodes, other than
        the watched ones: the kernel never makes one, a stray program would."""
        stray = [key for key in entry['others'] if key.endswith("'io'")]
        self.expect(not stray, f"{entry['name']}: accesses to other ports: {', '.join(stray)}")

    def expect_no_access(self, entry):
        self.expect(entry['accesses'] == [],
                    f"{entry['name']}: no port should have been touched, but the trace shows "
                    f"{describe(entry['accesses'][:8])}")

    def expect_output(self, entry, pattern):
        text = '\n'.join(entry['output'])
        self.expect(re.search(pattern, text, re.M) is not None,
                    f"{entry['name']}: output lacks /{pattern}/:\n{text}")

    def expect_exit(self, entry, status):
        self.expect(entry['exit'] == status,
                    f"{entry['name']}: exit status {entry['exit']}, not {status}; output:\n"
                    + '\n'.join(entry['output']))


def describe(compressed):
    def one(a):
        op, port, value = a
        return f'{op} 0x{port:04x}' + ('' if value is None else f'=0x{value:x}')

    parts = []
    for times, block in compressed:
        text = ', '.join(one(a) for a in block)
        parts.append(text if times == 1 else f'({text}) x{times}')
    return '; '.join(parts) or 'nothing'


def check_trace(checks, sim_calls, emulator):
    scenarios = [entry for entry in checks.results['runs'] if entry['name'].startswith('calls ')]
    checks.expect(len(scenarios) >= 10, f'only {len(scenarios)} scenarios ran')
    for entry in scenarios:
        scenario = entry['argv'][-1]
        checks.expect_exit(entry, 0)
        checks.expect_no_stray_access(entry)
        sim = subprocess.run(emulator + [sim_calls, scenario], capture_output=True, text=True, check=True)
        sim_calls_out = [line for line in sim.stdout.splitlines() if line.startswith('call ')]
        sim_accesses = []
        for line in sim.stdout.splitlines():
            if line.startswith('io '):
                _, op, port, value = line.split()
                sim_accesses.append(access(op, int(port, 16), int(value, 16)))
        sim_accesses = compress(sim_accesses)
        guest_calls = [line for line in entry['output'] if line.startswith('call ')]
        checks.expect(guest_calls == sim_calls_out and guest_calls,
                      f'{scenario}: the calls returned and stored other values in the PC than on '
                      f'the simulated board:\n' + first_difference(guest_calls, sim_calls_out))
        # What answered in the PC: nothing but the empty bus in the windows,
        # the speaker port at the delay port.
        for port, region in entry['regions'].items():
            wanted = 'pcspk' if int(port, 16) == DELAY_PORT else 'io'
            checks.expect(region == wanted,
                          f"{scenario}: port {port} answered by QEMU's '{region}', not '{wanted}'")
        guest = entry['accesses']
        same = checks.expect(guest == sim_accesses and guest,
                             f'{scenario}: the port trace differs from the simulated library\'s:'
                             '\n' + first_difference([describe([a]) for a in guest],
                                                     [describe([a]) for a in sim_accesses]))
        total = sum(times * len(block) for times, block in guest)
        print(f"{scenario}: {total} accesses in the PC, {len(guest_calls)} calls, "
              f"{'the same as' if same else 'NOT the same as'} on the simulated board")


def first_difference(got, wanted):
    for i in range(max(len(got), len(wanted))):
        a = got[i] if i < len(got) else '(end)'
        b = wanted[i] if i < len(wanted) else '(end)'
        if a != b:
            context = '\n'.join(f'    {line}' for line in got[max(0, i - 3):i])
            return f'  after:\n{context}\n  PC:        {a}\n  simulated: {b}'
    return '  (none: one side is empty)'


def check_refused(checks):
    for name in ('refused setup', 'refused blocks'):
        entry = checks.run(name)
        checks.expect_exit(entry, 0)
        checks.expect_no_access(entry)
        checks.expect_no_stray_access(entry)
    setup = checks.run('refused setup')
    for pattern in (r'^call TestVelk = 0$', r'^call ADVelk = 32767$',
                    r'^call ADChanVelk\(0x2f\) = 32767$', r'^call ADWaitReadVelk\(1\) = 32767$',
                    r'^call DigInVelk = 0$', r'^call DigOutVelk\(0x1a5\) = 0$'):
        checks.expect_output(setup, pattern)
    blocks = checks.run('refused blocks')
    for pattern in (r'^call ADChansVelk\(4\) = 32767 \[21845 21845 21845 21845\]$',
                    r'^call ADChanMultiVelk\(5\) = 32767 \[21845 21845 21845 21845 21845\]$',
                    r'^call ADChansMultiVelk\(3x4, 500\) = 32767 \[21845( 21845){11}\]$',
                    # A burst stores what it reads: the word 0, sample -4096.
                    r'^call ADChanMultiFastVelk\(8\) = 0 \[(-4096 ){8}21845\]$'):
        checks.expect_output(blocks, pattern)


def expect_run(checks, name, patterns, wanted):
    """The run named name ended well, printed each pattern's line and made
    exactly the accesses wanted."""
    entry = checks.run(name)
    checks.expect_exit(entry, 0)
    for pattern in patterns:
        checks.expect_output(entry, pattern)
    checks.expect(expand(entry['accesses']) == wanted,
                  f"{name}: trace {describe(entry['accesses'])}, not {describe([[1, wanted]])}")


def check_threads(checks):
    # The main thread's write and probe, then the second thread's.
    expect_run(checks, 'threads',
               (r'^main: probe 0x304 before its first call: refused$',
                r'^main: DigOutVelk\(0x11\) = 0$',
                r'^main: probe 0x304 after its first call: granted$',
                r'^thread: probe 0x304 before its first call: refused$',
                r'^thread: DigOutVelk\(0x22\) = 0$',
                r'^thread: probe 0x304 after its first call: granted$'),
               [['w8', 0x304, 0x11], ['r8', 0x304, 0xFF], ['w8', 0x304, 0x22],
                ['r8', 0x304, 0xFF]])


def check_move(checks):
    expect_run(checks, 'move',
               (r'^DigOutVelk\(0x01\) at 0x300 = 0$', r'^probe 0x304: granted$',
                r'^after the move, before a call: probe 0x284: refused$',
                r'^DigOutVelk\(0x02\) at 0x280 = 0$', r'^probe 0x304: refused$',
                r'^probe 0x284: granted$'),
               [['w8', 0x304, 0x01], ['r8', 0x304, 0xFF], ['w8', 0x284, 0x02],
                ['r8', 0x284, 0xFF]])


def check_system_bases(checks):
    entry = checks.run('system-bases')
    checks.expect_exit(entry, 0)
    checks.expect_no_access(entry)
    checks.expect_no_stray_access(entry)
    for base in SYSTEM_BASES:
        checks.expect_output(entry, rf'^base 0x{base:04x}: InitVelk 0 TestVelk 0 DigInVelk 0 '
                             r'DigOutVelk 0 ADVelk 32767 ADChanMultiVelk 32767 \[21845 21845\] '
                             r'probe 0x61 refused$')
    tool = checks.run('tool system base')
    checks.expect_exit(tool, 1)
    checks.expect_no_access(tool)
    checks.expect_output(tool, r"motherboard's own devices")


def check_tool(checks):
    member = checks.run('tool member listed')
    checks.expect_exit(member, 0)
    checks.expect(['w8', 0x304, 0x5A] in expand(member['accesses']),
                  f"tool member listed: no write of 0x5a to the digital port 0x304 in "
                  f"{describe(member['accesses'])}")
    checks.expect(all(0x300 <= a[1] < 0x310 or a[1] == DELAY_PORT
                      for a in expand(member['accesses'])),
                  f"tool member listed: accesses outside the board's window: "
                  f"{describe(member['accesses'])}")
    unlisted = checks.run('tool member unlisted')
    checks.expect_exit(unlisted, 1)
    checks.expect_no_access(unlisted)
    checks.expect_output(unlisted, r'base 0x280 is not listed in /opt/velkio/etc/velkio.conf')
    # The ordinary tool is everyone's; its helper, and the board, the group's.
    outsider = checks.run('tool outsider')
    checks.expect_exit(outsider, 1)
    checks.expect_no_access(outsider)
    checks.expect_output(outsider, r"^velkio: you are not in the group velkio, .*"
                         r"'sudo adduser outsider velkio'")
    for name in ('tool outsider demo', 'tool outsider sim'):
        entry = checks.run(name)
        checks.expect_exit(entry, 0)
        checks.expect_no_access(entry)
    plain = checks.run('tool without capability')
    checks.expect_exit(plain, 1)
    checks.expect_no_access(plain)
    checks.expect_output(plain, r'^velkio: no permission for ports 0x300-0x30f: the hardware '
                         rf'helper {PLAIN_PREFIX}/\S+/velkio-hw lacks CAP_SYS_RAWIO')


def check_missing_board(checks):
    for name in ('info root', 'info member'):
        entry = checks.run(name)
        checks.expect_exit(entry, 1)
        checks.expect_output(entry, r'no board answers at ports 0x300-0x30f: status, data and '
                             r'digital input read all ones')
        # It asked the bus: the status and digital input reads are there.
        accesses = expand(entry['accesses'])
        checks.expect(['r16', 0x300, 0xFFFF] in accesses and ['r8', 0x304, 0xFF] in accesses,
                      f"{name}: the board's status and digital input were not read: "
                      f"{describe(entry['accesses'])}")


def check(args):
    checks = Checks(args.results)
    seconds = checks.results['seconds']
    print(f"{checks.results['arch']} ({checks.results['accel']}, because "
          f"{checks.results.get('accel_why', 'no reason recorded')}): "
          + ', '.join(f'{k} {v:.1f} s' for k, v in seconds.items()))
    groups = {
        'trace': lambda: check_trace(checks, args.sim_calls, args.emulator.split()),
        'refused': lambda: check_refused(checks),
        'threads': lambda: check_threads(checks),
        'move': lambda: check_move(checks),
        'system-bases': lambda: check_system_bases(checks),
        'tool': lambda: check_tool(checks),
        'missing-board': lambda: check_missing_board(checks),
    }
    groups[args.group]()
    return checks.finish(args.group)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    sub = parser.add_subparsers(dest='command', required=True)
    boot_parser = sub.add_parser('boot')
    boot_parser.add_argument('--arch', choices=sorted(ARCHES), required=True)
    boot_parser.add_argument('--build', required=True)
    boot_parser.add_argument('--out', required=True)
    boot_parser.add_argument('--calls', required=True)
    boot_parser.add_argument('--perm', required=True)
    boot_parser.add_argument('--helper', required=True)
    boot_parser.add_argument('--timeout', type=int, default=480)
    boot_parser.add_argument('--keep-trace', action='store_true')
    boot_parser.add_argument('--emulator', default='',
                             help="runs the build's programs on this host (qemu-i386)")
    accel_parser = sub.add_parser('accel')
    accel_parser.add_argument('--qemu', required=True)
    accel_parser.add_argument('--kernel', required=True)
    accel_parser.add_argument('--work', required=True)
    accel_parser.add_argument('--kvm-device', default=KVM_DEVICE)
    accel_parser.add_argument('--probe-timeout', type=float, default=PROBE_TIMEOUT)
    check_parser = sub.add_parser('check')
    check_parser.add_argument('group')
    check_parser.add_argument('--results', required=True)
    check_parser.add_argument('--sim-calls')
    check_parser.add_argument('--emulator', default='')
    args = parser.parse_args()
    if args.command == 'boot':
        boot(args)
        return 0
    if args.command == 'accel':
        accel, why = choose_accelerator(args.qemu, args.kernel, args.work, args.kvm_device,
                                        args.probe_timeout)
        print(f'{accel}: {why}')
        return 0
    return check(args)


if __name__ == '__main__':
    sys.exit(main())
