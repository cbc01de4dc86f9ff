"""802.1X client configurations authenticate for real: the configuration that `service supplicant`
writes for a station is handed to Debian's eapol_test, which runs its EAP exchange against a real
freeradius in the same sandbox (loopback)."""

import pytest

# A private copy of the distribution's RADIUS configuration: runs as root inside the sandbox, a
# throwaway server certificate, one user.
RADIUS = r"""set -e
cp -a /etc/freeradius/3.0 /tmp/raddb
cd /tmp/raddb
sed -i 's/^\s*user = freerad/#&/; s/^\s*group = freerad/#&/' radiusd.conf
openssl req -x509 -newkey rsa:2048 -nodes -keyout certs/server.key -out certs/server.pem -days 2 \
    -subj /CN=radius >/dev/null 2>&1
sed -i -e 's|/etc/ssl/private/ssl-cert-snakeoil.key|/tmp/raddb/certs/server.key|' \
    -e 's|/etc/ssl/certs/ssl-cert-snakeoil.pem|/tmp/raddb/certs/server.pem|' \
    -e 's|ca_file = /etc/ssl/certs/ca-certificates.crt|ca_file = /tmp/raddb/certs/server.pem|' mods-available/eap
{ printf 'alice Cleartext-Password := "wonder land"\n'; cat mods-config/files/authorize; } > users.new
mv users.new mods-config/files/authorize
freeradius -f -l stdout -d /tmp/raddb > /tmp/radius.log 2>&1 &
for i in $(seq 100); do grep -q "Ready to process" /tmp/radius.log && exit 0; sleep 0.05; done
cat /tmp/radius.log; exit 1
"""


def eapol(sb, conf="/tmp/wlan0_wpa_supplicant.conf"):
    status, out, err = sb.run(["eapol_test", "-c", conf, "-a", "127.0.0.1", "-s", "testing123", "-t", "10"],
                              timeout=30)
    return status, out.strip().splitlines()[-1:] if out.strip() else [err]


@pytest.mark.parametrize("method,phase2", [("peap", "auth=MSCHAPV2"), ("ttls", "auth=PAP")])
def test_station_identity_authenticates(sandboxes, method, phase2):
    sb = sandboxes(record=["wpa_supplicant"])
    sb.run(RADIUS, check=True)
    sb.nvram_set({"wlan0_mode": "sta", "wlan0_akm": f"{method} wpa2", "wlan0_ssid": "office",
                  f"wlan0_{method}8021xuser": "alice", f"wlan0_{method}8021xpasswd": "wonder land",
                  f"wlan0_{method}8021xphase2": phase2})
    sb.run(["service", "supplicant", "main", "wlan0"], check=True)
    status, last = eapol(sb)
    assert status == 0 and last == ["SUCCESS"], (last, sb.read("/tmp/wlan0_wpa_supplicant.conf"))
    # the daemon was started on the same file
    starts = sb.records("wpa_supplicant")
    assert starts and starts[-1][-2:] == ["-c", "/tmp/wlan0_wpa_supplicant.conf"], starts

    # a wrong password is refused by the server
    sb.nvram_set({f"wlan0_{method}8021xpasswd": "wrong"})
    sb.run(["service", "supplicant", "main", "wlan0"], check=True)
    status, last = eapol(sb)
    assert status != 0 and last == ["FAILURE"], last
