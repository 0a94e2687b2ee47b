#!/usr/bin/env python3
"""Writes descriptor_tables.cpp from detection_descriptors.md and pose_descriptors.md.

Usage: generate_descriptor_tables.py [output]   (default: ../descriptor_tables.cpp)

The Markdown tables are the reviewed source of the compiled-in descriptor data; the generated
C++ is checked in so that the build needs no Python. Table values are copied as written (each is
the shortest decimal of its float); the pose pair tables are completed here by the rule written
in pose_descriptors.md and emitted as shortest float decimals, so nothing is computed at load.
"""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FRONTAL = 7
N = 15


def to_f32(v):
    return struct.unpack('<f', struct.pack('<f', v))[0]


def shortest_f32(v):
    """The shortest decimal that reads back as the float32 nearest to v, as a C++ literal."""
    f = to_f32(v)
    if f == 0:
        return '0.0f'
    for digits in range(1, 10):
        text = '%.*g' % (digits, f)
        if to_f32(float(text)) == f:
            break
    if 'e' not in text and '.' not in text:
        text += '.0'
    return text + 'f'


def literal(text):
    """A table decimal as a C++ float literal, keeping the decimal as written."""
    text = text.strip()
    float(text)  # rejects anything that is not a number
    if 'e' not in text and '.' not in text:
        text += '.0'
    return text + 'f'


def tables(path):
    """Maps each heading path ('# a / ## b') to the list of row-cell lists of its tables."""
    sections, h1, h2 = {}, '', ''
    rows = None
    for line in open(path, encoding='utf-8'):
        line = line.rstrip('\n')
        if line.startswith('# '):
            h1, h2, rows = line[2:].strip(), '', None
        elif line.startswith('## '):
            h2, rows = line[3:].strip(), None
        elif line.startswith('|'):
            cells = [c.strip() for c in line.strip().strip('|').split('|')]
            if rows is None:  # header row
                rows = sections.setdefault((h1, h2), [])
            elif not all(set(c) <= set('-:') for c in cells):
                rows.append(cells)
        else:
            rows = None
    return sections


def rect(text):
    x, y, w, h = (int(v) for v in text.split())
    return '{%d, %d, %d, %d}' % (x, y, w, h)


def boolean(text):
    assert text in ('true', 'false'), text
    return text


def detection_source():
    t = tables(os.path.join(HERE, 'detection_descriptors.md'))
    descs = t[('Detection model descriptors', 'Descriptors')]
    stages = t[('Detection model descriptors', 'Stages')]
    out = ['constexpr stage_row_t kStages[] = {']
    first = {}
    for i, s in enumerate(stages):
        number = int(s[0])
        first.setdefault(number, i)
        out.append('    /* %2d */ {%s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s},' % (
            number, s[1], rect(s[2]), rect(s[3]), s[4], s[5], s[6], s[7], s[8], boolean(s[9]),
            s[10], literal(s[11]), literal(s[12]), s[13], s[14]))
    out.append('};')
    out.append('')
    out.append('constexpr detection_row_t kDescriptors[] = {')
    for d in descs:
        number = int(d[0])
        count = sum(1 for s in stages if int(s[0]) == number)
        out.append('    /* %2d */ {"%s", "%s", "%s", %s, %s, %s, %s, %s, %s, %s, %s, %d, %d},' % (
            number, d[1], d[2], d[3], literal(d[4]), literal(d[5]), literal(d[6]),
            literal(d[7]), literal(d[8]), rect(d[9]), d[10], d[11], first[number], count))
    out.append('};')
    return out


def index_list(text):
    return [int(v) for v in text.replace(',', ' ').split()]


def number_list(text):
    return [v.strip() for v in text.split(',') if v.strip()]


def complete_tables(frontal, bounds, zero_pairs):
    """The four 15 x 15 tables (row-major lists of floats) from the frontal row."""
    f = FRONTAL
    ox, oy, q, s = (frontal[k] for k in ('offset_x', 'offset_y', 'scale', 'pair_table'))
    table = {k: [[0.0] * N for _ in range(N)] for k in ('offset_x', 'offset_y', 'scale',
                                                         'pair_table')}
    for i in range(N):
        q_i7 = 1.0 / q[i]
        ox_i7 = -ox[i] / q[i]
        oy_i7 = -oy[i] / q[i]
        for j in range(N):
            table['offset_x'][i][j] = ox_i7 + q_i7 * ox[j]
            table['offset_y'][i][j] = oy_i7 + q_i7 * oy[j]
            table['scale'][i][j] = q_i7 * q[j]
            table['pair_table'][i][j] = min(s[i], s[j])
        table['offset_x'][i][i] = 0.0
        table['offset_y'][i][i] = 0.0
        table['scale'][i][i] = 1.0
        table['pair_table'][i][i] = 1.0
    for r, c in zero_pairs:
        table['pair_table'][r][c] = table['pair_table'][c][r] = 0.0
    for k, rows in table.items():
        lo, hi = bounds[k]
        for i in range(N):
            for j in range(N):
                rows[i][j] = min(max(rows[i][j], lo), hi)
    return table


def pose_source():
    t = tables(os.path.join(HERE, 'pose_descriptors.md'))
    names = [h1 for (h1, h2) in t if h2 == '' and h1.startswith('pose-')]
    out = []
    rows = []
    for n, h1 in enumerate(names):
        fields = {r[0]: r[1] for r in t[(h1, '')]}
        tag = 'kPose%d' % n
        out.append('// %s' % h1)
        out.append('constexpr detector_row_t %sDetectors[] = {' % tag)
        for d in t[(h1, 'Detectors')]:
            out.append('    {"%s", "%s", %s},' % (d[1], d[2], d[3]))
        out.append('};')
        regs = {r[0]: r[1:] for r in t[(h1, 'Regressions')]}
        spans = []
        for col, reg in enumerate(('roll', 'yaw', 'sector_yaw')):
            parts = []
            for member in ('reference_indices', 'weighted_reference_indices', 'value_indices'):
                values = index_list(regs[member][col])
                name = '%s_%s_%s' % (tag, reg, member)
                if values:
                    out.append('constexpr int %s[] = {%s};' % (name, ', '.join(map(str, values))))
                    parts.append('std::span<const int>(%s)' % name)
                else:
                    parts.append('std::span<const int>()')
            weights = number_list(regs['weights'][col])
            wname = '%s_%s_weights' % (tag, reg)
            out.append('constexpr float %s[] = {%s};' % (wname, ', '.join(map(literal, weights))))
            spans.append('{%s, %s, %s, %s, %s, %s, %s, std::span<const float>(%s)}' % (
                parts[0], literal(regs['default_value'][col]), literal(regs['damping'][col]),
                parts[1], literal(regs['max_value'][col]), literal(regs['min_value'][col]),
                parts[2], wname))
        frontal_text = {r[0]: r[1:] for r in t[(h1, 'Frontal row')]}
        frontal = {k: [float(v) for v in vs] for k, vs in frontal_text.items()}
        bounds = {r[0]: (float(r[1]), float(r[2])) for r in t[(h1, 'Bounds')]}
        zero_pairs = [(int(r[0]), int(r[1])) for r in t.get((h1, 'Zero pairs'), [])]
        full = complete_tables(frontal, bounds, zero_pairs)
        for k in ('pair_table', 'offset_x', 'offset_y', 'scale'):
            out.append('constexpr float %s_%s[%d] = {' % (tag, k, N * N))
            for i in range(N):
                if i == FRONTAL:  # the trained row, as written
                    cells = [literal(v) for v in frontal_text[k]]
                else:
                    cells = [shortest_f32(v) for v in full[k][i]]
                out.append('    ' + ', '.join(cells) + ',  // row %d' % i)
            out.append('};')
        out.append('')
        rows.append('    {"%s", "%s", "%s", std::span<const detector_row_t>(%sDetectors),\n'
                    '     %s,\n     %s,\n     %s,\n     %s_pair_table, %s_offset_x, %s_offset_y, '
                    '%s_scale},' % (fields['name'], fields['version'],
                                    fields['detector_set_name'], tag, spans[0], spans[1],
                                    spans[2], tag, tag, tag, tag))
    out.append('constexpr pose_row_t kPoseDescriptors[] = {')
    out.extend(rows)
    out.append('};')
    return out


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, '..',
                                                                'descriptor_tables.cpp')
    lines = [
        '// Generated by tables/generate_descriptor_tables.py from tables/*.md; do not edit.',
        '// clang-format off',
        '#include "production/core/detection/models/descriptor_tables.hpp"',
        '',
        'namespace descriptor_tables {',
        'namespace {',
        '',
        '// Stage fields in record order: stage, window, correction_region, reserved_a,',
        '// lighting_correction, wavelet_variant, wavelet_mode, wavelet_level, normalized,',
        '// normalization, score_scale, threshold, reserved_b, reserved_c. The comment is the',
        '// descriptor row the stage belongs to.',
    ]
    lines += detection_source()
    lines.append('')
    lines += pose_source()
    lines += [
        '',
        '}  // namespace',
        '',
        'std::span<const detection_row_t> detection_rows() { return kDescriptors; }',
        'std::span<const stage_row_t> stage_rows() { return kStages; }',
        'std::span<const pose_row_t> pose_rows() { return kPoseDescriptors; }',
        '',
        '}  // namespace descriptor_tables',
        '',
    ]
    with open(target, 'w', encoding='utf-8') as f:
        f.write('\n'.join(lines))


if __name__ == '__main__':
    main()
