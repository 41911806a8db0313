#!/usr/bin/env python3
import re, sys, glob, os, collections
def strip(src):
    src = re.sub(r'//[^\n]*', '', src)
    src = re.sub(r'/\*.*?\*/', '', src, flags=re.S)
    src = re.sub(r'R"(\w*)\((.*?)\)\1"', '""', src, flags=re.S)
    src = re.sub(r'"(\\.|[^"\\\n])*"', '""', src)
    src = re.sub(r"'(\\.|[^'\\\n])*'", "''", src)
    if re.match(r'\s*#if(def)?\s+__APPLE__', src): return ''
    src = re.sub(r'^\s*#[^\n]*', '', src, flags=re.M)
    return src
TYPE = re.compile(r'(?:^|\s)(?:struct|class|union|enum(?:\s+class)?)\s+(\w+)\s*(?:final\s*)?(?::[^{]*)?$')
FUNC = re.compile(r'(\w+)\s*\((?:[^()]|\([^()]*\))*\)\s*(?:const\s*)?(?:noexcept\s*)?(?:->[^{]*)?$')
VAR = re.compile(r'(\w+)\s*(?:\[[^\]]*\])?\s*(?:=|$)')
USING = re.compile(r'using\s+(\w+)\s*=')
def names(path):
    src = strip(open(path, errors='replace').read())
    out = set(); stack = []  # per open brace: 'anon', 'ns', or 'other'
    nsname = []
    stmt = ''
    def scope_internal():
        # a declaration here has internal linkage if we are directly inside an anonymous namespace
        return bool(stack) and stack[-1] == 'anon'
    def at_ns():
        return all(k in ('ns', 'anon') for k in stack)
    for ch in src:
        if ch == '{':
            s = ' '.join(stmt.split())
            if re.search(r'(^|\s)namespace$', s):
                stack.append('anon'); nsname.append('')
            elif re.search(r'(^|\s)namespace\s+[\w:]+$', s) or re.search(r'extern\s*""$', s):
                stack.append('ns'); nsname.append(s.split()[-1] if 'namespace' in s else '')
            else:
                if at_ns() and (scope_internal() or re.match(r'(template\s*<.*>\s*)?static\b', s)):
                    m = TYPE.search(s) if scope_internal() else None
                    m = m or FUNC.search(s) or (VAR.search(s) if '=' in s or re.search(r'\w\s*$', s) else None)
                    if m and m.group(1) not in ('operator',): out.add('::'.join(x for x in nsname if x) + '::' + m.group(1))
                stack.append('other')
            stmt = ''
        elif ch == '}':
            if stack:
                if stack.pop() in ('anon', 'ns'): nsname.pop()
            stmt = ''
        elif ch == ';':
            s = ' '.join(stmt.split())
            if at_ns() and s and (scope_internal() or re.match(r'static\b', s)):
                m = USING.search(s)
                if m: out.add('::'.join(x for x in nsname if x) + '::' + m.group(1))
                elif not s.startswith('using') and not TYPE.search(s) and '(' not in s.split('=')[0]:
                    m = VAR.search(s.split('=')[0].strip() + ('=' if '=' in s else ''))
                    if m: out.add('::'.join(x for x in nsname if x) + '::' + m.group(1))
            stmt = ''
        else:
            stmt += ch
    return out
bad = 0
for batch in sorted(glob.glob(os.path.join(sys.argv[1], '**/Unity/unity_*.cxx'), recursive=True)):
    seen = collections.defaultdict(list)
    for inc in re.findall(r'#include\s+"([^"]+)"', open(batch).read()):
        for n in names(inc): seen[n].append(inc)
    for n, fs in seen.items():
        if len(fs) > 1:
            bad += 1; print(f'{n}: ' + ' '.join(os.path.relpath(f) for f in fs))
sys.exit(1 if bad else 0)
