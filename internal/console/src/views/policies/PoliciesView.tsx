import { ViewPlaceholder } from '../../shared/ViewPlaceholder';

export function PoliciesView() {
  return <ViewPlaceholder title="Policies" />;
}
