import { ViewPlaceholder } from '../../shared/ViewPlaceholder';

export function AuditView() {
  return <ViewPlaceholder title="Audit" />;
}
