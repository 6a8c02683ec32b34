#!/usr/bin/env python3
"""The emulated PC's choice of accelerator, against a stand-in for QEMU that
behaves as QEMU does on the hosts met so far: KVM that aborts before the
guest starts (nested KVM refusing an MSR), KVM whose guest hangs, KVM that
works, a guest that never ran. Runs on any host, with or without KVM.

Usage: test_accel.py [unittest options]
"""
import os
import stat
import subprocess
import sys
import tempfile
import unittest

PC = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'pc.py')

# The stand-in: records its arguments, then acts as FAKE_QEMU_MODE says.
FAKE_QEMU = r'''#!/bin/sh
echo "$*" >> "$FAKE_QEMU_CALLS"
serial=
for arg; do
  case $arg in file:*) serial=${arg#file:} ;; esac
done
case $FAKE_QEMU_MODE in
  nested-abort)
    echo "qemu-system-x86_64: error: failed to set MSR 0x10a to 0x69" >&2
    echo "qemu-system-x86_64: kvm.c:3183: kvm_buf_set_msrs: Assertion failed." >&2
    kill -ABRT $$ ;;
  hang)
    exec sleep 60 ;;
  works)
    printf '[    1.4] Kernel panic - not syncing: VFS: Unable to mount root fs\n' > "$serial"
    exit 0 ;;
  silent)
    exit 0 ;;
  refused)
    echo "Could not access KVM kernel module: Permission denied" >&2
    exit 1 ;;
esac
'''


class AcceleratorChoice(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.qemu = os.path.join(self.tmp.name, 'qemu-system-x86_64')
        with open(self.qemu, 'w') as f:
            f.write(FAKE_QEMU)
        os.chmod(self.qemu, stat.S_IRWXU)
        self.calls = os.path.join(self.tmp.name, 'calls')
        self.kvm = os.path.join(self.tmp.name, 'kvm')
        open(self.kvm, 'w').close()  # readable and writable, as a usable /dev/kvm

    def choose(self, mode, accel_variable=None, kvm_device=None):
        """(exit status, output, the stand-in's calls)."""
        env = dict(os.environ, FAKE_QEMU_MODE=mode, FAKE_QEMU_CALLS=self.calls)
        env.pop('VELKIO_PC_ACCEL', None)
        if accel_variable is not None:
            env['VELKIO_PC_ACCEL'] = accel_variable
        if os.path.exists(self.calls):
            os.remove(self.calls)
        result = subprocess.run(
            [sys.executable, PC, 'accel', '--qemu', self.qemu, '--kernel', 'vmlinuz',
             '--work', self.tmp.name, '--kvm-device', kvm_device or self.kvm,
             '--probe-timeout', '2'],
            capture_output=True, text=True, env=env, timeout=60)
        calls = []
        if os.path.exists(self.calls):
            with open(self.calls) as f:
                calls = f.read().splitlines()
        return result.returncode, result.stdout.strip(), calls

    def test_choice_and_reason(self):
        cases = [
            # mode, VELKIO_PC_ACCEL, device, accelerator, reason, probed
            ('nested-abort', None, None, 'tcg',
             'QEMU was killed by SIGABRT (qemu-system-x86_64: error: failed to set MSR', True),
            ('hang', None, None, 'tcg', 'did not end within 2', True),
            ('refused', None, None, 'tcg', 'exited with status 1 (Could not access KVM', True),
            ('silent', None, None, 'tcg', 'without the guest running to its end', True),
            ('works', None, None, 'kvm', 'a probe boot under KVM succeeded', True),
            ('works', 'auto', None, 'kvm', 'a probe boot under KVM succeeded', True),
            ('works', None, '/nonexistent/kvm', 'tcg', 'there is no /nonexistent/kvm', False),
            # Forced: no probe, whatever KVM would do.
            ('works', 'tcg', None, 'tcg', 'VELKIO_PC_ACCEL=tcg', False),
            ('nested-abort', 'kvm', None, 'kvm', 'VELKIO_PC_ACCEL=kvm', False),
        ]
        for mode, variable, device, accel, reason, probed in cases:
            with self.subTest(mode=mode, variable=variable, device=device):
                status, output, calls = self.choose(mode, variable, device)
                self.assertEqual(status, 0, output)
                chosen, _, why = output.partition(': ')
                self.assertEqual(chosen, accel, output)
                self.assertIn(reason, why)
                if probed:
                    self.assertEqual(len(calls), 1, calls)
                    self.assertIn('-accel kvm -cpu host -kernel vmlinuz', calls[0])
                else:
                    self.assertEqual(calls, [])

    def test_an_unknown_choice_is_refused(self):
        status, output, calls = self.choose('works', 'hvf')
        self.assertEqual(status, 1)
        self.assertIn("VELKIO_PC_ACCEL is 'hvf': it must be kvm, tcg or auto", output)
        self.assertEqual(calls, [])


if __name__ == '__main__':
    unittest.main()
