import { describe, expect, it } from 'vitest';
import { autolinkLength, encodeMentions, MAX_INLINE_DEPTH, MAX_QUOTE_DEPTH, parseBlocks, parseInline, safeHref, type Block, type Inline } from './markup';

const text = (v: string): Inline => ({ t: 'text', v });
const strong = (...c: Inline[]): Inline => ({ t: 'strong', c });
const em = (...c: Inline[]): Inline => ({ t: 'em', c });
const code = (v: string): Inline => ({ t: 'code', v });
const link = (href: string, ...c: Inline[]): Inline => ({ t: 'link', href, c });

describe('parseInline', () => {
  it.each<[string, Inline[]]>([
    ['**bold** and *it*', [strong(text('bold')), text(' and '), em(text('it'))]],
    ['a**b**c', [text('a'), strong(text('b')), text('c')]],
    ['a__b__c', [text('a__b__c')]],
    ['snake_case_name', [text('snake_case_name')]],
    ['__under__ ~~gone~~ _x_', [{ t: 'u', c: [text('under')] }, text(' '), { t: 'strike', c: [text('gone')] }, text(' '), em(text('x'))]],
    ['** a**', [text('** a**')]],
    ['***x***', [strong(em(text('x')))]],
    ['**open *closed*', [em(text('*open *closed'))]],
    ['``a ` b``', [code('a ` b')]],
    ['` x ` and `  `', [code('x'), text(' and '), code('  ')]],
    ['`unmatched and ``two``', [text('`unmatched and '), code('two')]],
    ['`**not bold**`', [code('**not bold**')]],
    ['\\*not em\\*', [text('*not em*')]],
    ['\\q and \\\\', [text('\\q and \\')]],
    ['[site](https://host/path)', [link('https://host/path', text('site'))]],
    ['[**b**](HTTP://Host)', [link('http://host/', strong(text('b')))]],
    ['[x](file:///tmp/a)', [text('[x](file:///tmp/a)')]],
    ['[x](korvane://join/h/C)', [text('[x](korvane://join/h/C)')]],
    ['[x](javascript:alert(1))', [text('[x](javascript:alert(1))')]],
    ['[x](data:text/html,<b>)', [text('[x](data:text/html,<b>)')]],
    ['[x](https://a b)', [text('[x]('), link('https://a/', text('https://a')), text(' b)')]],
    ['[a\nb](h://x)', [text('[a\nb](h://x)')]],
    ['[mail](mailto:a@b.example)', [link('mailto:a@b.example', text('mail'))]],
    ['see https://host/a_(b)).', [text('see '), link('https://host/a_(b)', text('https://host/a_(b)')), text(').')]],
    ['http://a', [text('http://a')]],
    ['xhttps://host/path', [text('xhttps://host/path')]],
    ['<https://host/x> y', [text('<'), link('https://host/x%3E', text('https://host/x>')), text(' y')]],
    ['javascript:alert(1) file:///etc/passwd korvane://join/a/b', [text('javascript:alert(1) file:///etc/passwd korvane://join/a/b')]],
    ['@everyone!', [{ t: 'everyone' }, text('!')]],
    ['me@everyone @everyones', [text('me@everyone @everyones')]],
    ['hi <@12> <:party_2:7> <@x> <:A:1>', [text('hi '), { t: 'mention', user: 12 }, text(' '), { t: 'emoji', id: 7, name: 'party_2' }, text(' <@x> <:A:1>')]],
    ['<@18446744073709551615>', [{ t: 'mention', user: 18446744073709551615n }]],
    ['<script>alert(1)</script><img src=x onerror=alert(1)>', [text('<script>alert(1)</script><img src=x onerror=alert(1)>')]]
  ])('%j', (input, want) => {
    expect(parseInline(input)).toEqual(want);
  });

  // A link's label is text: the address it shows is never a second link inside the first.
  it.each<[string, Inline[]]>([
    ['[https://bank.example/login](http://evil.invalid/phish)', [link('http://evil.invalid/phish', text('https://bank.example/login'))]],
    ['[**https://a.example** go](https://b.example)', [link('https://b.example/', strong(text('https://a.example')), text(' go'))]],
    ['[[x](https://a.example)](https://b.example)', [link('https://a.example/', text('[x')), text(']('), link('https://b.example/', text('https://b.example')), text(')')]],
    ['[a](https://a.example)[b](https://b.example)', [link('https://a.example/', text('a')), link('https://b.example/', text('b'))]],
    ['[a](https://a.example) https://b.example', [link('https://a.example/', text('a')), text(' '), link('https://b.example/', text('https://b.example'))]],
    ['**[a](https://a.example)**', [strong(link('https://a.example/', text('a')))]]
  ])('nested and adjacent links %j', (input, want) => {
    expect(parseInline(input)).toEqual(want);
  });

  it('measures bare links as written', () => {
    expect(autolinkLength('see https://host/a_(b)).', 4)).toBe('https://host/a_(b)'.length);
    expect(autolinkLength('http://a', 0)).toBe(0);
    expect(autolinkLength('http://ab', 0)).toBe(9);
    expect(autolinkLength('https://x<y', 0)).toBe(9);
    expect(autolinkLength('ftp://host', 0)).toBe(0);
  });

  it('passes only http, https and mailto, normalised', () => {
    expect(safeHref('https://Example.org/a b')).toBe('https://example.org/a%20b');
    expect(safeHref('mailto:x@y')).toBe('mailto:x@y');
    for (const bad of ['javascript:alert(1)', 'data:text/html,x', 'file:///etc', 'korvane://join/a/b', '/relative', 'https://[bad']) {
      expect(safeHref(bad), bad).toBeNull();
    }
  });
});

describe('parseBlocks', () => {
  const block = (...c: Inline[]): Block => ({ t: 'text', c });

  it.each<[string, Block[]]>([
    ['one\ntwo', [block(text('one\ntwo'))]],
    ['a\n```js\nlet x = **1**;\n```  \nb', [block(text('a')), { t: 'pre', lang: 'js', v: 'let x = **1**;' }, block(text('b'))]],
    ['```\nno end\nline', [block(text('```\nno end\nline'))]],
    ['````\nx\n```', [block(text('````\nx\n```'))]],
    ['>quote\n>> nested\nafter', [{ t: 'quote', c: [block(text('quote')), { t: 'quote', c: [block(text('nested'))] }] }, block(text('after'))]],
    ['> **a\n> b**', [{ t: 'quote', c: [block(strong(text('a\nb')))] }]],
    ['> ```\n> code\n> ```', [{ t: 'quote', c: [{ t: 'pre', lang: '', v: 'code' }] }]]
  ])('%j', (input, want) => {
    expect(parseBlocks(input)).toEqual(want);
  });
});

function depthOf(blocks: Block[]): number {
  let max = 0;
  for (const b of blocks) if (b.t === 'quote') max = Math.max(max, 1 + depthOf(b.c));
  return max;
}

function inlineDepth(parts: Inline[]): number {
  let max = 0;
  for (const p of parts) if ('c' in p) max = Math.max(max, 1 + inlineDepth(p.c));
  return max;
}

describe('hostile messages', () => {
  it('caps quote depth and keeps the deeper markers as text', () => {
    for (const input of ['>'.repeat(5000) + ' deep', Array.from({ length: 5000 }, (_, i) => '>'.repeat(1 + (i % 20)) + ' x').join('\n')]) {
      const tree = parseBlocks(input);
      expect(depthOf(tree)).toBe(MAX_QUOTE_DEPTH);
      expect(JSON.stringify(tree)).toContain('>>>');
    }
  });

  it('caps inline nesting', () => {
    const nested = '*_'.repeat(2000) + 'x' + '_*'.repeat(2000);
    expect(inlineDepth(parseInline(nested))).toBeLessThanOrEqual(MAX_INLINE_DEPTH);
    expect(inlineDepth(parseInline('['.repeat(3000) + 'x' + '](https://h)'.repeat(3000)))).toBeLessThanOrEqual(MAX_INLINE_DEPTH);
  });

  it.each([
    ['emphasis runs', '*a _b ~~c '.repeat(10_000)],
    ['star run', '*'.repeat(100_000)],
    ['backtick runs', Array.from({ length: 440 }, (_, i) => '`'.repeat(i + 1)).join('x')],
    ['brackets', '[a](x'.repeat(20_000) + ')'],
    ['failing links', 'http://[' .repeat(12_500)],
    ['bracket targets', '[a](http:aaaa'.repeat(8000) + ')'],
    ['open brackets', '['.repeat(100_000)],
    ['mentions', '<@1'.repeat(33_000)]
  ])('parses %s (100 kB) as text without a stack overflow', (_name, input) => {
    const tree = parseBlocks(input);
    const flat = JSON.stringify(tree);
    expect(flat.length).toBeGreaterThan(1000);
  });

  it('renders every character of a hostile message it does not understand', () => {
    const input = '[a](x'.repeat(50) + ')';
    expect(parseInline(input)).toEqual([text(input)]);
  });
});

describe('encodeMentions', () => {
  const members = new Map<string, number>([
    ['anna', 5],
    ['mara', 2],
    ['a.b', 9]
  ]);
  it.each([
    ['@Anna.', '<@5>.'],
    ['hi @mara-', 'hi <@2>-'],
    ['@a.b.c', '@a.b.c'],
    ['@a.b..', '<@9>..'],
    ['mail@anna', 'mail@anna'],
    ['(@anna)', '(<@5>)'],
    ['@everyone @EVERYONE', '@everyone @EVERYONE'],
    ['`@anna` @anna', '`@anna` <@5>'],
    ['@nobody @', '@nobody @'],
    ['<@anna> x.@anna', '<@anna> x.@anna']
  ])('%j → %j', (input, want) => {
    expect(encodeMentions(input, members)).toBe(want);
  });
});
