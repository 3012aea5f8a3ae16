import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { ClassificationBadge, DecisionBadge, DecisionPill, SeverityBadge } from './badges';
import { textWithIcons } from '../test/icons';

describe('badges', () => {
  it.each([
    [<DecisionPill decision="require_approval" />, 'require approval', 'text-tertiary'],
    [<DecisionPill decision={null} />, 'unknown', 'text-outline'],
    [<DecisionPill decision="odd_one" />, 'odd one', 'text-outline'],
    [<DecisionBadge decision="deny" />, 'blockdeny', 'text-error'],
    [<DecisionBadge decision="weird" />, 'helpweird', 'text-outline'],
    [<SeverityBadge severity="critical" />, 'critical', 'bg-error-container/30'],
    [<SeverityBadge severity="info" />, 'info', 'bg-surface-container-high/30'],
    [<ClassificationBadge classification="shadow_agent" />, 'Shadow', 'text-tertiary'],
    [<ClassificationBadge classification="malicious" />, 'Malicious', 'font-bold'],
    [<ClassificationBadge classification="custom" />, 'custom', 'bg-outline/10'],
  ])('%#', (element, text, tone) => {
    const { container } = render(element);
    const badge = container.firstElementChild as HTMLElement;
    expect(textWithIcons(badge)).toBe(text);
    expect(badge.className).toContain(tone);
  });
});
