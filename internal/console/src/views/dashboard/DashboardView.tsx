import { ViewPlaceholder } from '../../shared/ViewPlaceholder';

export function DashboardView() {
  return <ViewPlaceholder title="Dashboard" />;
}
