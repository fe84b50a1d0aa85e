# Writes the starting corpora (run from fuzz/). Inputs the fuzzer found are
# added to corpus/NAME/ by hand and not generated here.
import os, struct
C='corpus'
def put(name, fname, data):
    d=os.path.join(C,name); os.makedirs(d, exist_ok=True)
    if isinstance(data,str): data=data.encode()
    open(os.path.join(d,fname),'wb').write(data)

for i,s in enumerate(["0000:00:04.0","0:0:0.0","ffff:ff:1f.7","0000:00:20.0","00000:00:00.0",
    "0x0:0:0.0"," 0:0:0.0","+1:2:3.4","0000:00:04.0 0000:00:05.0 --","-t memcpy 0000:00:04.0 0000:00:05.0","0000:00:04.08",""]):
    put('pci_address','start-%02d'%i,s)

sysfs=[b"\x00"+b"8\n", b"\x01"+b"0\n", b"\x01"+b"0x10\n", b"\x00"+b"99999999999999999999\n",
  b"\x00"+b"1"*40, b"\x01"+b"-3\n", b"\x01", b"\x02"+b"../0000:00:04.1", b"\x02"+b"../0000:00:04.1_and_a_long_tail",
  b"\x03"+b"../../../kernel/iommu_groups/12", b"\x03"+b"../../../kernel/iommu_groups/", b"\x03"+b"x",
  b"\x04"+b"../../../bus/pci/drivers/vfio-pci", b"\x04", b"\x04"+b"vfio-pci/"]
for i,s in enumerate(sysfs): put('sysfs','start-%02d'%i,s)

CAPS=1<<1
def info(cap_offset, body_len, flags=CAPS):
    return struct.pack('<IIQII', 24+body_len, flags, 0x1000, cap_offset, 0)
def hdr(id, nxt): return struct.pack('<HHI', id, 1, nxt)
def ranges_cap(nxt, rs, n=None):
    b=hdr(1,nxt)+struct.pack('<II', len(rs) if n is None else n, 0)
    for s,e in rs: b+=struct.pack('<QQ',s,e)
    return b
r2=[(0,0xfedfffff),(0xfef00000,0xffffffffffff)]
body=ranges_cap(0,r2); put('iova_ranges','two-ranges', info(24,len(body))+body)
dma=hdr(3,32)+struct.pack('<II',65535,0)
body=dma+ranges_cap(0,r2); put('iova_ranges','behind-dma-avail', info(24,len(body))+body)
body=ranges_cap(0,[(0xfef00000,0xffffffffffff),(0,0xfedfffff)]); put('iova_ranges','unsorted', info(24,len(body))+body)
body=ranges_cap(0,[(0,0x2000),(0x1000,0x3000)]); put('iova_ranges','overlapping', info(24,len(body))+body)
body=ranges_cap(0,r2,n=9); put('iova_ranges','count-past-end', info(24,len(body))+body)
body=hdr(3,24)+struct.pack('<II',0,0); put('iova_ranges','cycle', info(24,len(body))+body)
put('iova_ranges','no-caps', info(0,0,flags=0))
put('iova_ranges','short', info(24,0)[:20])

dump = ("IOVA_PFN\t\tPML5E\t\t\tPML4E\t\t\tPDPE\t\t\tPDE\t\t\tPTE\n",
        "0x0000000000001 |0x0000000000000000\t|0x000000010a7c7003\t|0x000000010a7c6003\t|0x000000010a7c5003\t|0x0000000108bcd003\n",
        "0x0000000000001 |0x000000010a7c7003\t|0x000000010a7c6003\t|0x00000000000000e3\n",
        "0x0000000000001 |zz|0x1\n", "0x1")
for i,l in enumerate(dump): put('intel_iommu_dump','start-%02d'%i, b"\x01"+l.encode())

def tl(task,pid,ev): return "%16s-%-7d [%03d] ..... %6d.%06d: "%(task,pid,pid%16,1000+pid,pid*7%1000000)+ev+"\n"
hdr_t=("# tracer: nop\n#\n# entries-in-buffer/entries-written: 3/3   #P:15\n#\n"
  "#           TASK-PID     CPU#  |||||  TIMESTAMP  FUNCTION\n#              | |         |   |||||     |         |\n")
add="landlock_add_rule_path_beneath: ruleset=ffff88810a2b3c00.17 access_rights=read_file|read_dir dev=0:42 ino=1185 path=/tmp/x"
deny="landlock_deny_access_fs: domain=5b0a7c1e same_exec=1 logged=1 blockers=read_dir dev=0:42 ino=3 path=/tmp/y"
chk="landlock_check_rule_inode: domain=5b0a7c1e access_request=read_dir dev=254:0 ino=1185 grants={read_dir,}"
for sel,ev in ((0,add),(1,deny),(2,deny),(3,chk),(0*4+0,add),(1+4*0,deny)):
    put('trace_parse','starting input-%d-%d'%(sel,len(ev)), bytes([sel, 40])+(hdr_t+tl("ruleset_trace",4242,ev)+tl("<...>",4243,ev)).encode())
put('trace_parse','path-field', bytes([0,8])+tl("ruleset_trace",42,add).encode())
put('trace_parse','other-task', bytes([1,40])+tl("cat",42,deny).encode())

stat="1234 (cat) R 1 1234 1234 34816 1234 4194304 97 0 0 0 0 0 0 0 20 0 1 0 12345 5578752 230 18446744073709551615 94294337245184 94294337263601 140735577645168 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0 94294337279984 94294337281536 94294345568256 140735577647981 140735577648001 140735577648001 140735577649131 0\n"
put('exec_identity','stat', b"\x00"+stat.encode())
put('exec_identity','stat-odd-comm', b"\x00"+stat.replace("(cat)","(a) b (c)").encode())
maps=("55c3c4a00000-55c3c4a02000 r--p 00000000 fe:01 1835202                    /usr/bin/cat\n"
      "7f1c8a000000-7f1c8a022000 r--p 00000000 fe:01 1837000                    /usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2\n"
      "7ffd1a000000-7ffd1a021000 rw-p 00000000 00:00 0                          [stack]\n")
p=b"/usr/bin/cat"; put('exec_identity','maps', bytes([len(p)])+p+maps.encode())

fx='../mm/tests/fixtures/'
for f in ('meminfo','meminfo-no-hugepages','status','thp.txt'):
    put('mm_fields',f,open(fx+f,'rb').read())
for i,s in enumerate(["hugepages-2048kB","hugepages-1048576kB","hugepages-kB","always [madvise] never","  123\n","99999999999999999999999","ksm_zero_pages 12\n"]):
    put('mm_fields','start-%02d'%i,s)
put('mm_smaps','smaps',open(fx+'smaps','rb').read())

tap=["TAP version 13\n1..2\n# Starting 2 tests from 1 test cases.\n#  RUN           global.a ...\n#            OK  global.a\nok 1 global.a\n\x02# checks.cpp:12:b:Expected 1 (1) == 2 (2)\nnot ok 2 global.b\n# FAILED: 1 / 2 tests passed.\n# Totals: pass:1 fail:1 xfail:0 xpass:0 skip:0 error:0\n",
     "TAP version 13\n1..0 # SKIP no huge pages\n",
     "TAP version 13\n1..3\nok 1 a # SKIP why\nnot ok 2 b # TODO later\nok 3 c # XFAIL known\nBail out! lost the device\n",
     "1..2\nok 1\nok 1\nok 3 extra\n"]
for i,t in enumerate(tap): put('tap_reader','start-%02d'%i,t)
