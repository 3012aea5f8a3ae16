import { ViewHeader } from './layout';

/** Stands in for a view whose content is still to come. */
export function ViewPlaceholder({ title, subtitle }: { title: string; subtitle?: string }) {
  return (
    <div data-testid="view">
      <ViewHeader title={title} subtitle={subtitle} />
    </div>
  );
}
