import { ViewPlaceholder } from '../../shared/ViewPlaceholder';

export function ApprovalsView() {
  return <ViewPlaceholder title="Approvals" />;
}
