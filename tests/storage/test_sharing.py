"""File sharing against the real peers: smb.conf through testparm, the FTP server with a real login,
the media server and the BitTorrent daemon answering on their ports."""

import json

from storage_disks import wait_for

USERS = [
    {"user": "alice", "pass": "s3cret pass", "type": 3},     # SMB and FTP
    {"user": "bob", "pass": "ftponly", "type": 2},           # FTP only
    {"user": "eve\nroot", "pass": "x", "type": 3},           # would add a password line
    {"user": "mallory", "pass": "a\nb", "type": 1},          # a newline in the password
]
SHARES = [
    {"mp": "/tmp/mnt/sda1", "subdir": "/music", "label": "music", "perms": "ro", "public": 1, "users": []},
    {"mp": "/tmp/mnt/sda1", "subdir": "docs", "label": "docs", "perms": "rw", "public": 0, "users": ["alice"]},
    {"mp": "/tmp/mnt/sda1", "subdir": "ftp", "label": "ftponly", "perms": "rw", "public": 0, "users": ["bob"]},
    {"mp": "/tmp/mnt/sda1", "subdir": "x", "label": "evil]\n[global", "perms": "rw", "public": 1, "users": []},
    {"mp": "/tmp/mnt/sda1", "subdir": "../../etc", "label": "etc", "perms": "rw", "public": 1, "users": []},
]
SMB_TOOLS = ("ksmbd.adduser", "ksmbd.mountd", "wsdd2", "smbpasswd")


def share_router(sandboxes, **keys):
    sb = sandboxes(record=SMB_TOOLS, real=("umount",))
    sb.run("mkdir -p /tmp/mnt/sda1/music /tmp/mnt/sda1/docs /tmp/mnt/sda1/ftp && echo tune > /tmp/mnt/sda1/music/a.mp3"
           " && echo hello > /tmp/mnt/sda1/ftp/readme.txt", check=True)
    sb.nvram_set(samba3_users=json.dumps(USERS), samba3_shares=json.dumps(SHARES), lan_ipaddr="127.0.0.1",
                 router_name="korvex-rt", **keys)
    return sb


def sections(conf):
    out, name = {}, None
    for line in conf.splitlines():
        if line.startswith("["):
            name = line.strip("[]")
            out[name] = {}
        elif "=" in line and name:
            k, v = line.split("=", 1)
            out[name][k.strip()] = v.strip()
    return out


def test_smb_conf_passes_testparm_and_lists_only_valid_shares(sandboxes):
    sb = share_router(sandboxes, samba3_enable="1", samba3_workgrp="HOME", samba3_srvstr="Router\n[x]",
                      samba3_guest="Bad User", samba3_min_proto="SMB2", samba3_max_proto="SMB3", samba3_connlimit="8")
    sb.run(["service", "samba3", "start"], check=True)
    conf = sb.read("/tmp/smb.conf")
    # (Debian's checker also wants its own state directory)
    r = sb.run("mkdir -p /var/lib/samba && testparm -s /tmp/smb.conf")
    assert r.status == 0, r.stderr
    assert "Loaded services file OK." in r.stderr
    parsed = sections(r.stdout)
    assert set(parsed) == {"global", "music", "docs"}
    assert parsed["music"]["path"] == "/tmp/mnt/sda1/music"
    assert parsed["music"]["guest ok"] == "Yes"
    assert "valid users" not in parsed["music"]
    assert parsed["docs"]["valid users"] == "alice"
    assert "[music]\ncomment = music\npath = /tmp/mnt/sda1/music\nread only = yes\nguest ok = yes\n\nforce user = root\n" \
        in conf
    assert "smb3 encryption = yes\n" in conf
    assert "server string = \n" in conf          # the two-line value is dropped, not written
    passwd = sb.read("/etc/passwd")
    assert "alice:*:1000:1000:alice:/var:/bin/false\n" in passwd
    assert "bob:" not in passwd and "root\n:" not in passwd
    recs = sb.records()
    assert ["ksmbd.adduser", "-a", "alice", "-p", "s3cret pass", "-i", "/tmp/smb.db"] in recs
    assert ["insmod", "ksmbd", "connlimit=8"] in recs
    assert ["ksmbd.mountd", "-c", "/tmp/smb.conf", "-u", "/tmp/smb.db"] in recs
    assert not any("mallory" in w for r in recs for w in r)
    # the password never reaches the log
    assert "s3cret" not in sb.read("/sandbox/syslog.log")


def test_ftp_login_sees_the_users_share(sandboxes):
    sb = share_router(sandboxes, proftpd_enable="1", proftpd_port="2121", proftpd_anon="0", proftpd_rad="0")
    r = sb.run(["service", "ftpsrv", "start"])
    assert r.status == 0, r.stderr
    conf = "/tmp/proftpd/etc/proftpd.conf"
    check = sb.run(["proftpd", "-t", "-c", conf])
    assert check.status == 0, check.stderr
    assert sb.run(["stat", "-c", "%a", "/tmp/proftpd/etc/passwd"]).stdout.strip() == "600"
    assert '<Directory      "~/ftponly">' in sb.read(conf)
    assert wait_for(lambda: sb.run("ss -Hltn 'sport = :2121'").stdout.strip() != "")
    listing = sb.run(["curl", "-sS", "--max-time", "10", "ftp://bob:ftponly@127.0.0.1:2121/ftponly/"])
    assert listing.status == 0, listing.stderr
    assert "readme.txt" in listing.stdout
    got = sb.run(["curl", "-sS", "--max-time", "10", "ftp://bob:ftponly@127.0.0.1:2121/ftponly/readme.txt"])
    assert got.stdout == "hello\n"
    bad = sb.run(["curl", "-sS", "--max-time", "10", "ftp://bob:wrong@127.0.0.1:2121/"])
    assert bad.status != 0

    sb.run(["service", "ftpsrv", "stop"], check=True)
    assert "/tmp/proftpd/users" not in sb.read("/proc/mounts")
    assert not sb.exists("/tmp/proftpd/etc/passwd")


def test_radius_replaces_the_password_file(sandboxes):
    sb = share_router(sandboxes, proftpd_enable="1", proftpd_rad="1", proftpd_authserverip="192.0.2.5",
                      proftpd_authserverport="1812", proftpd_acctserverport="1813", proftpd_sharedkey="k3y",
                      proftpd_port="2121")
    sb.run(["service", "ftpsrv", "start"], check=True)
    conf = sb.read("/tmp/proftpd/etc/proftpd.conf")
    assert "RadiusAuthServer\t192.0.2.5:1812\tk3y 5\nRadiusAcctServer\t192.0.2.5:1813\tk3y 5\n" in conf
    assert "AuthUserFile" not in conf


def test_media_server_answers_with_its_shares(sandboxes):
    sb = share_router(sandboxes, dlna_enable="1",
                      dlna_shares=json.dumps([{"mp": "/tmp/mnt/sda1", "subdir": "music", "types": 1},
                                              {"mp": "/tmp/mnt/sda1", "subdir": "../x", "types": 7}]))
    # Debian's server lacks the firmware's two metadata options and logs to a directory of its own:
    # its copy, under the firmware's name, is started with the file less those two lines
    sb.run("ip link add br0 type bridge && ip addr add 192.168.1.1/24 dev br0 && ip link set br0 up"
           " && mkdir -p /usr/local/lib/dlna /var/log/minidlna && cp /usr/sbin/minidlnad /usr/local/lib/dlna/minidlna", check=True)
    sb.write("/usr/local/sbin/minidlna", '#!/bin/sh\ngrep -v "^keep_metadata" "$2" > /tmp/minidlna.peer.conf\n'
             'exec /usr/local/lib/dlna/minidlna -f /tmp/minidlna.peer.conf\n', mode=0o755)
    sb.run(["service", "dlna", "start"], check=True)
    conf = sb.read("/tmp/minidlna.conf")
    assert "media_dir=A,/tmp/mnt/sda1/music\n" in conf
    assert "../x" not in conf
    assert "db_dir=/tmp/db\n" in conf
    assert wait_for(lambda: sb.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                    "http://192.168.1.1:8200/rootDesc.xml"]).stdout == "200", timeout=10)
    sb.run(["service", "dlna", "stop"], check=True)
    assert sb.run(["pidof", "minidlna"]).status != 0


def test_bittorrent_settings_are_json_and_the_daemon_answers(sandboxes):
    sb = share_router(sandboxes, transmission_enable="1", transmission_dir="/tmp/mnt/sda1/tr",
                      transmission_download="/tmp/mnt/sda1/dl", transmission_rpc="9092",
                      transmission_username="admin", transmission_password='pa"ss\\\n",x',
                      transmission_whitelist="192.168.2.*", transmission_up="50")
    sb.run("ln -s /usr/bin/transmission-daemon /usr/sbin/transmissiond", check=True)
    sb.write("/tmp/mnt/sda1/tr/settings.json", '{\n\t"peer-port": 51413,\n\t"rpc-socket-mode": "0750",\n'
             '\t"ratio-limit": 3,\n\t"unknown-key": 1\n}\n')
    sb.run(["service", "transmission", "start"], check=True)
    text = sb.read("/tmp/mnt/sda1/tr/settings.json")
    s = json.loads(text)
    assert s["rpc-password"] == 'pa"ss\\\n",x'
    assert s["peer-port"] == 51413 and s["ratio-limit"] == 3 and "unknown-key" not in s
    assert '\t"rpc-socket-mode": "0750"' in text and '\t"rpc-port": 9092' in text and '\t"dht-enabled": true' in text
    assert s["rpc-whitelist"] == "127.0.0.1,127.0.0.*,192.168.2.*"
    assert s["speed-limit-up-enabled"] is True and s["speed-limit-up"] == 50
    assert sb.run(["stat", "-c", "%a", "/tmp/mnt/sda1/tr/settings.json"]).stdout.strip() == "600"
    code = lambda: sb.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",  # noqa: E731
                           "http://127.0.0.1:9092/transmission/rpc"]).stdout
    assert wait_for(lambda: code() == "401", timeout=10)
    sb.run(["service", "transmission", "stop"], check=True)
    assert sb.run(["pidof", "transmissiond"]).status != 0


def test_flash_file_system_without_its_partition(sandbox):
    # this machine has no flash partitions (/proc/mtd is absent): both routines change nothing
    sandbox.nvram_set(enable_jffs2="1", jffs_mounted="1")
    sandbox.run(["service", "jffs2", "start"], check=True)
    sandbox.run(["service", "jffs2", "stop"], check=True)
    assert sandbox.nvram_get("jffs_mounted") == "1"
    assert sandbox.records() == []

