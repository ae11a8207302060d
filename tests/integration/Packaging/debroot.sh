# Sourced by the package tests: a scratch root for dpkg, and the stand-in
# systemctl first on PATH. dpkg runs the real maintainer scripts without
# chroot (they act on the root through DPKG_ROOT), with the real
# deb-systemd-helper and deb-systemd-invoke. Needs $scratch and $build.
here=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
deb=$(ls -t "$build"/deb/kelvo-core_*.deb 2>/dev/null | head -1) || true
[ -n "$deb" ] || { echo "FAIL: no kelvo-core_*.deb in $build/deb (the BuildsTheDebianPackage fixture makes it)"; exit 1; }
root=$scratch/root
bundle=Library/Frameworks/OrvexKelvoCore.framework
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" "$root/etc" "$scratch/bin"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
printf 'root:x:0:\n' >"$root/etc/group"
printf 'root:*::\n' >"$root/etc/gshadow"
ln -s "$here/standin-systemctl" "$scratch/bin/systemctl"
export PATH="$scratch/bin:$PATH" SYSTEMCTL_LOG=$scratch/systemctl.log SYSTEMCTL_STATE=$scratch/state
: >"$SYSTEMCTL_LOG"

fail() { echo "FAIL: $*"; exit 1; }
# dpkg on the scratch root; the host's libraries do not count as installed there.
dpkg_root() {
    dpkg --root="$root" --force-script-chrootless --force-depends "$@" >"$scratch/dpkg.log" 2>&1 \
        || { cat "$scratch/dpkg.log"; fail "dpkg $*"; }
}
status_of() { dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null || true; }
present() { for p; do [ -e "$root/$p" ] || [ -L "$root/$p" ] || fail "$p is missing"; done; }
absent() { for p; do if [ -e "$root/$p" ] || [ -L "$root/$p" ]; then fail "$p is still there"; fi; done; }
